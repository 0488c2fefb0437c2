// Times: the stored UTC form (RFC 3339), local-time formatting for folder names, text
// files and titles, and the monotonic clock for recording offsets.
//
// A stored time is a `UtcTime`: nanoseconds since the Unix epoch on the system clock,
// no leap seconds. It covers the years 1678 to 2261; the parser refuses times outside.
//
// Local formatting uses the process's time zone (TZ, else /etc/localtime) through
// localtime_r, daylight saving included, and English weekday names whatever the
// locale, since the names end up in stored titles.
//
// Every function is thread-safe. Tests that change TZ call tzset() themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tovalmie {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

// Local-time patterns in use. Conversions known to `format_local`: %Y (four-digit
// year), %m, %d, %H, %M, %S (two digits each), %A (English weekday), %%.
inline constexpr std::string_view kFolderTimePattern = "%Y-%m-%d %H%M";
inline constexpr std::string_view kMinuteTimePattern = "%Y-%m-%d %H:%M";
inline constexpr std::string_view kMeetingTitlePattern = "Meeting · %A, %H:%M";

UtcTime now_utc();
MonoTime now_monotonic();

// The clocks behind one object, so that code whose output depends on the time can be
// run in tests at a chosen time. Defaults are the real clocks.
struct Clock {
  std::function<UtcTime()> utc = now_utc;
  std::function<MonoTime()> monotonic = now_monotonic;
};

// "2025-03-04T09:30:00+00:00"; a fraction only when not zero, in the fewest of 3, 6 or
// 9 digits that show it exactly: ".123", ".123456", ".123456789".
std::string format_rfc3339(UtcTime time);

// Parses "YYYY-MM-DD{T|t| }hh:mm:ss[.fraction]{Z|z|+hh:mm|-hh:mm}". The fraction has
// one digit or more; digits past the ninth (below a nanosecond) are dropped. A second
// of 60 (a leap second) counts as the next second's start. The error is a short
// sentence ("input contains invalid characters", "premature end of input", "trailing
// input", "input is out of range").
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// Formats `time` in the local time zone with `pattern` (conversions listed above;
// anything else is copied as it stands).
std::string format_local(UtcTime time, std::string_view pattern);

// English weekday name, 0 = "Sunday" .. 6 = "Saturday" (struct tm's tm_wday).
std::string_view weekday_name(int tm_wday);

// Whole Unix milliseconds (floor); 0 for a time before 1970.
std::uint64_t unix_millis(UtcTime time);

// Seconds from `from` to `to` (negative when `to` is earlier).
double elapsed_seconds(MonoTime from, MonoTime to);

}  // namespace tovalmie
