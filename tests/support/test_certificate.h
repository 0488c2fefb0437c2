// A self-signed certificate for 127.0.0.1, made with the openssl tool, for tests that
// prove a client refuses a server it cannot verify.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tovalmie::testing {

struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Writes cert.pem and key.pem into `folder`; false when openssl failed.
inline bool make_self_signed_certificate(const std::filesystem::path& folder, TestCertificate& out) {
  out = {folder / "cert.pem", folder / "key.pem"};
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                              out.key.string() + "' -out '" + out.cert.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace tovalmie::testing
