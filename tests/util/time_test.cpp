/*
 * Checks how times are written and read as RFC 3339 text, shown in the local zone and turned into
 * milliseconds or elapsed seconds. The tables are built mainly on one fixed instant, kT0, with
 * small offsets added, so expected texts can be worked out by hand. The local time tests set TZ
 * themselves, and one also switches the C locale, to show that results follow the zone but not the
 * language.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>

#include "support/german_locale.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

using namespace std::chrono;
using testing::ScopedEnv;

// 2025-03-04T09:30:00Z, a Tuesday.
const UtcTime kT0 = UtcTime{sys_days{2025y / March / 4} + 9h + 30min};

// The fraction has 0, 3, 6 or 9 digits, the fewest that hold the value exactly. So 100ms is
// written as .100 and 1us as .000001. Each text must also parse back to the same instant.
TEST(Rfc3339, WritesTheShortestExactFraction) {
  const struct {
    nanoseconds after;
    const char* text;
  } cases[] = {
      {0ns, "2025-03-04T09:30:00+00:00"},
      {123ms, "2025-03-04T09:30:00.123+00:00"},
      {123456us, "2025-03-04T09:30:00.123456+00:00"},
      {123456789ns, "2025-03-04T09:30:00.123456789+00:00"},
      {100ms, "2025-03-04T09:30:00.100+00:00"},
      {1us, "2025-03-04T09:30:00.000001+00:00"},
      {1ns, "2025-03-04T09:30:00.000000001+00:00"},
      {-500ms, "2025-03-04T09:29:59.500+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339(kT0 + c.after), c.text);
    EXPECT_EQ(parse_rfc3339(c.text).value(), kT0 + c.after);
  }
  // Before 1970 the count is negative and must be rounded down to the second, not towards zero.
  // One nanosecond before the epoch is therefore second 59 of the previous minute plus 999999999
  // ns.
  EXPECT_EQ(format_rfc3339(UtcTime{} - 1ns), "1969-12-31T23:59:59.999999999+00:00");
}

// The offset is subtracted to get UTC: 04:00 at -05:30 is 09:30, and 00:30 on the 5th at +15:00 is
// 09:30 on the 4th. Digits after the ninth are cut off, not rounded, so .1234567899 gives
// 123456789 ns. A leap second, 23:59:60, is read as the following midnight.
TEST(Rfc3339, ParsesAcceptedForms) {
  const struct {
    const char* text;
    UtcTime expected;
  } cases[] = {
      {"2025-03-04T09:30:00Z", kT0},
      {"2025-03-04t09:30:00z", kT0},
      {"2025-03-04 09:30:00+00:00", kT0},
      {"2025-03-04T09:30:00-00:00", kT0},
      {"2025-03-04T11:30:00+02:00", kT0},
      {"2025-03-04T04:00:00-05:30", kT0},
      {"2025-03-04T09:30:00.5Z", kT0 + 500ms},
      {"2025-03-04T11:30:00.000000001+02:00", kT0 + 1ns},
      {"2025-03-04T09:30:00.1234567899Z", kT0 + 123456789ns},
      {"2025-03-05T00:30:00+15:00", kT0},
      {"2024-02-29T00:00:00Z", UtcTime{sys_days{2024y / February / 29}}},
      {"2016-12-31T23:59:60Z", UtcTime{sys_days{2017y / January / 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

// The error tells how reading failed. Text that is right so far but stops is premature, a wrong
// character is invalid, and anything after a complete time is trailing. A well-formed number can
// still be out of range, as February 29 is in 2025. The year 3000 is refused too, because
// nanoseconds since 1970 in 64 bits reach only to 2262.
TEST(Rfc3339, RefusesOtherForms) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "premature end of input"},
      {"2025-03-04", "premature end of input"},
      {"2025-03-04T09:30:00", "premature end of input"},
      {"2025-03-04T09:30:00.", "premature end of input"},
      {"2025-03-04T09:30:00+02", "premature end of input"},
      {"2025-03-04X09:30:00Z", "input contains invalid characters"},
      {"2025-03-04T09:30:00.Z", "input contains invalid characters"},
      {"2025-03-04T09:30:00+0200", "input contains invalid characters"},
      {"2025-03-04T09:30:00UTC", "input contains invalid characters"},
      {"25-03-04T09:30:00Z", "input contains invalid characters"},
      {" 2025-03-04T09:30:00Z", "input contains invalid characters"},
      {"2025-03-04T9:30:00Z", "input contains invalid characters"},
      {"2025-03-04T09:30:00Z ", "trailing input"},
      {"2025-03-04T09:30:00+00:00Z", "trailing input"},
      {"2025-13-04T09:30:00Z", "input is out of range"},
      {"2025-02-29T09:30:00Z", "input is out of range"},
      {"2025-03-00T09:30:00Z", "input is out of range"},
      {"2025-03-04T24:00:00Z", "input is out of range"},
      {"2025-03-04T09:60:00Z", "input is out of range"},
      {"2025-03-04T09:30:61Z", "input is out of range"},
      {"2025-03-04T09:30:00+24:00", "input is out of range"},
      {"3000-01-01T00:00:00Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(LocalTime, FollowsTheZoneAndItsDaylightSaving) {
  // Berlin is one hour ahead of UTC in winter and two in summer, so 09:30 UTC shows as 10:30 in
  // March and 11:30 in July.
  ScopedEnv tz("TZ", "Europe/Berlin");
  // In 2025 the switch to summer time comes on March 30 at 01:00 UTC, so local time jumps from
  // 01:59:59 to 03:00:00. In the last row "%%" gives one percent sign, while the unknown "%q" and
  // the lone "%" at the end are copied as they are.
  const struct {
    const char* name;
    UtcTime time;
    std::string_view pattern;
    const char* text;
  } cases[] = {
      {"winter folder name", kT0, kFolderTimePattern, "2025-03-04 1030"},
      {"winter minute", kT0, kMinuteTimePattern, "2025-03-04 10:30"},
      {"winter title", kT0, kMeetingTitlePattern, "Meeting · Tuesday, 10:30"},
      {"summer folder name", UtcTime{sys_days{2025y / July / 1} + 9h + 30min}, kFolderTimePattern,
       "2025-07-01 1130"},
      {"last second before the switch", UtcTime{sys_days{2025y / March / 30} + 59min + 59s},
       "%Y-%m-%d %H:%M:%S", "2025-03-30 01:59:59"},
      {"first second after the switch", UtcTime{sys_days{2025y / March / 30} + 1h}, "%Y-%m-%d %H:%M:%S",
       "2025-03-30 03:00:00"},
      {"date rolls over locally", UtcTime{sys_days{2025y / December / 31} + 23h + 30min},
       "%Y-%m-%d %H:%M %A", "2026-01-01 00:30 Thursday"},
      {"literal percent and unknown conversions", kT0, "100%% %q %", "100% %q %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_local(c.time, c.pattern), c.text);
  }
}

TEST(LocalTime, WeekdaysAreEnglishWhateverTheLocale) {
  testing::TempDir locales;
  ASSERT_TRUE(testing::prepare_german_locale(locales.path()));
  ASSERT_NE(std::setlocale(LC_ALL, testing::kGermanLocale), nullptr);
  // With UTC as the local zone, the hour in the titles below stays at 09:30.
  ScopedEnv tz("TZ", "UTC");

  // The locale is live: the C library now names Tuesday in German.
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(kT0));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%A", &tm);
  ASSERT_STREQ(buffer, "Dienstag");

  const char* names[] = {"Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday", "Monday"};
  // kT0 is a Tuesday, so adding 0 to 6 days meets each weekday once, in the order of the names
  // above.
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(format_local(kT0 + days{i}, kMeetingTitlePattern), std::string("Meeting · ") + names[i] + ", 09:30");
  }
  // Puts back the process-wide locale, or later tests would run in German.
  std::setlocale(LC_ALL, "C");
}

TEST(Clocks, UnixMillisAndElapsedSeconds) {
  // The part below a millisecond is dropped, so 123456789 ns adds 123.
  EXPECT_EQ(unix_millis(kT0 + 123456789ns), 1741080600123u);
  // The result is unsigned, so a time before 1970 gives 0 and does not wrap round to a huge
  // number.
  EXPECT_EQ(unix_millis(UtcTime{} - 1ns), 0u);
  const MonoTime start = now_monotonic();
  EXPECT_DOUBLE_EQ(elapsed_seconds(start, start + 1500ms), 1.5);
  // An end before the start gives a negative number and is not raised to zero.
  EXPECT_DOUBLE_EQ(elapsed_seconds(start + 250ms, start), -0.25);

  // Code reads time through a Clock, so a test can fix it.
  Clock fixed{.utc = [] { return kT0; }};
  EXPECT_EQ(format_rfc3339(fixed.utc()), "2025-03-04T09:30:00+00:00");
  // Only utc was replaced, so monotonic still runs on its default. The bound is wide to let a slow
  // machine pass.
  EXPECT_LE(elapsed_seconds(start, fixed.monotonic()), 60.0);
}

}  // namespace
}  // namespace tovalmie
