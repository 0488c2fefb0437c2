/*
 * Checks the text built for operating system errors, which is the C library's message followed by
 * "(os error N)". The same form is expected from a plain number, from the current errno and from
 * error codes of the generic and system categories, and it must stay English under a German
 * locale.
 */
#include "util/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>

#include "support/german_locale.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

TEST(OsError, TextNamesMessageAndNumber) {
  const struct {
    int errnum;
    const char* text;
  } cases[] = {
      {ENOSPC, "No space left on device (os error 28)"},
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(os_error_text(c.errnum), c.text);
    // Set right before the call that reads it, because the check above may have changed errno.
    errno = c.errnum;
    EXPECT_EQ(last_os_error_text(), c.text);
  }
}

TEST(OsError, ErrorCodesOfOsCategoriesUseTheSameForm) {
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::no_space_on_device)),
            "No space left on device (os error 28)");
  EXPECT_EQ(os_error_text(std::error_code(ENOENT, std::system_category())),
            "No such file or directory (os error 2)");
  // Another category keeps its own message.
  const std::error_code io = std::make_error_code(std::io_errc::stream);
  // A stream error's value is not an errno number, so no "(os error N)" is added.
  EXPECT_EQ(os_error_text(io), io.message());
}

TEST(OsError, TextIgnoresTheUserLanguage) {
  testing::TempDir locales;
  ASSERT_TRUE(testing::prepare_german_locale(locales.path()));
  // LANGUAGE outranks the locale when messages are looked up, so a value from outside could hide
  // the German text.
  testing::ScopedEnv language("LANGUAGE", std::nullopt);
  ASSERT_NE(std::setlocale(LC_ALL, testing::kGermanLocale), nullptr);
  // The German text is there to be had, so the English one below is a choice.
  ASSERT_STRNE(std::strerror(ENOSPC), "No space left on device");

  EXPECT_EQ(os_error_text(ENOSPC), "No space left on device (os error 28)");
  // The locale belongs to the whole process, so later tests would inherit the German one.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace tovalmie
