// A German locale for tests that prove a text does not follow the user's language.
// The machine need not have it generated: it is compiled with localedef from the
// locale sources (package "locales") into the test's folder and found through LOCPATH.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tovalmie::testing {

inline constexpr const char* kGermanLocale = "de_DE.UTF-8";

// Compiles the locale into `dir` and points LOCPATH there; false when that failed.
inline bool prepare_german_locale(const std::filesystem::path& dir) {
  const std::filesystem::path target = dir / kGermanLocale;
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + target.string() + "' >/dev/null 2>&1";
  std::system(command.c_str());  // warnings give a non-zero status; the result counts
  if (!std::filesystem::exists(target / "LC_TIME")) return false;
  ::setenv("LOCPATH", dir.c_str(), 1);
  return true;
}

}  // namespace tovalmie::testing
