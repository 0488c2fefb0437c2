// strerror_l with a C locale object: strerror_r would follow LC_MESSAGES, and the
// texts must not change with the user's language.
#include "util/os_error.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <locale.h>

#include <fmt/format.h>

namespace tovalmie {

namespace {

locale_t c_locale() {
  // Made once and never freed: it lives as long as the process.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

}  // namespace

std::string os_error_text(int errnum) {
  const locale_t locale = c_locale();
  // strerror_l's buffer is per thread and stays valid until the next call on it.
  const char* message = locale != locale_t{} ? strerror_l(errnum, locale) : nullptr;
  if (message == nullptr) return fmt::format("Unknown error {} (os error {})", errnum, errnum);
  return fmt::format("{} (os error {})", message, errnum);
}

std::string last_os_error_text() { return os_error_text(errno); }

std::string os_error_text(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return os_error_text(code.value());
  return code.message();
}

}  // namespace tovalmie
