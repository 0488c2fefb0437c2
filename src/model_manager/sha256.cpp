/*
 * Hashes with OpenSSL's EVP interface and turns the raw digest into hex text. A file goes through
 * one digest context in chunks, so its size does not affect memory use, while bytes already in
 * memory are hashed in one call. Both ways end in the same hex conversion, so their results can be
 * compared as plain strings.
 */
#include "model_manager/sha256.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <openssl/evp.h>

#include "util/fs.h"
#include "util/os_error.h"

namespace tovalmie {

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Writes two digits per byte, high half first: 0xa7 becomes "a7" and 0x05 becomes "05", so leading
// zeros are kept.
std::string hex_of(const unsigned char* digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace

std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::unexpected(last_os_error_text());

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  // Only allocation can fail here; the OS has a word for that.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(os_error_text(ENOMEM));

  std::array<unsigned char, 8192> buffer{};
  while (true) {
    const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before it delivered data; nothing was hashed, so reading
      // again is correct.
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    // Zero means end of file. An empty file gets here at once and yields the digest of no bytes,
    // not an error.
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  return hex_of(digest.data(), length);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return hex_of(digest.data(), length);
}

std::expected<bool, std::string> verify_file_sha256(const std::filesystem::path& path, std::string_view expected_hex) {
  auto actual = file_sha256_hex(path);
  if (!actual) return std::unexpected(std::move(actual.error()));
  return *actual == expected_hex;
}

}  // namespace tovalmie
