/*
 * Converts between UtcTime, RFC 3339 text, local-time text and plain numbers, and reads the system
 * and steady clocks. parse_rfc3339 moves a Cursor through the text from left to right and checks
 * the ranges of the date and time fields after the whole syntax, so a malformed text is reported
 * as malformed even when such a field is also too large. format_local gets broken-down local time
 * from local_tm and expands the pattern itself, which keeps the locale out of the result.
 */
#include "util/time.h"

#include <ctime>
#include <limits>
#include <iterator>

#include <fmt/format.h>

namespace tovalmie {

namespace chr = std::chrono;

namespace {

constexpr std::string_view kPrematureEnd = "premature end of input";
constexpr std::string_view kInvalidCharacters = "input contains invalid characters";
constexpr std::string_view kTrailingInput = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// A cursor over the text being parsed; each reader says why it failed.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }

  // Exactly `count` digits as a number.
  std::expected<int, std::string_view> digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      // The end is tested first, so a cut text such as "2025-0" gives "premature end of input".
      if (at_end()) return std::unexpected(kPrematureEnd);
      const char c = text[pos];
      if (c < '0' || c > '9') return std::unexpected(kInvalidCharacters);
      value = value * 10 + (c - '0');
      ++pos;
    }
    return value;
  }

  // allowed is a set, not a sequence: one character is taken, and it must be one of those listed.
  std::expected<void, std::string_view> expect(std::string_view allowed) {
    if (at_end()) return std::unexpected(kPrematureEnd);
    if (allowed.find(text[pos]) == std::string_view::npos) return std::unexpected(kInvalidCharacters);
    ++pos;
    return {};
  }
};

// tm of `time` in the local zone; false when the time cannot be converted.
bool local_tm(UtcTime time, std::tm& out) {
  // floor, not a truncating cast: half a second before 1970 belongs to second -1, not 0.
  const auto secs = chr::floor<chr::seconds>(time).time_since_epoch().count();
  const std::time_t t = static_cast<std::time_t>(secs);
  // localtime_r fills the caller's tm instead of a shared one, and gives null when the year does
  // not fit.
  return localtime_r(&t, &out) != nullptr;
}

}  // namespace

UtcTime now_utc() { return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()); }

MonoTime now_monotonic() { return chr::steady_clock::now(); }

std::string format_rfc3339(UtcTime time) {
  // Rounding down keeps nanos between 0 and 999999999 before 1970 too: -1 ns becomes second -1
  // plus 999999999 ns, written 23:59:59.999999999.
  const auto secs = chr::floor<chr::seconds>(time);
  const auto nanos = (time - secs).count();
  const auto day = chr::floor<chr::days>(secs);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{secs - day};

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      out += fmt::format(".{:06}", nanos / 1'000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  Cursor in{text};
  auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };

  // Date and time fields in order, each with the separators that may follow it.
  struct Field {
    int digits;
    std::string_view followed_by;
  };
  // The seconds field has no fixed follower: a fraction or the zone comes next and is read below.
  static constexpr Field kFields[] = {{4, "-"}, {2, "-"}, {2, "Tt "}, {2, ":"}, {2, ":"}, {2, ""}};
  int values[6] = {};
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    const auto value = in.digits(kFields[i].digits);
    if (!value) return fail(value.error());
    values[i] = *value;
    if (kFields[i].followed_by.empty()) continue;
    if (auto s = in.expect(kFields[i].followed_by); !s) return fail(s.error());
  }
  const auto [year, month, day, hour, minute, second] = values;

  std::int64_t nanos = 0;
  if (!in.at_end() && in.text[in.pos] == '.') {
    ++in.pos;
    int count = 0;
    while (!in.at_end() && in.text[in.pos] >= '0' && in.text[in.pos] <= '9') {
      // Digits below a nanosecond are dropped, as the stored form never has them.
      if (count < 9) nanos = nanos * 10 + (in.text[in.pos] - '0');
      ++count;
      ++in.pos;
    }
    if (count == 0) return fail(in.at_end() ? kPrematureEnd : kInvalidCharacters);
    // Pads to nine digits: ".5" reads as 5 with count 1 and is multiplied by ten eight times,
    // giving 500000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  int offset_minutes = 0;
  if (in.at_end()) return fail(kPrematureEnd);
  const char zone = in.text[in.pos++];
  if (zone == '+' || zone == '-') {
    const auto oh = in.digits(2);
    if (!oh) return fail(oh.error());
    if (auto s = in.expect(":"); !s) return fail(s.error());
    const auto om = in.digits(2);
    if (!om) return fail(om.error());
    if (*oh > 23 || *om > 59) return fail(kOutOfRange);
    // The minutes take the sign as well: "-05:30" gives -(300 + 30) = -330.
    offset_minutes = (*oh * 60 + *om) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    return fail(kInvalidCharacters);
  }
  if (!in.at_end()) return fail(kTrailingInput);

  const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                chr::day{static_cast<unsigned>(day)}};
  // digits limits the width of a field, not its value; ok() also refuses dates such as February
  // 30.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return fail(kOutOfRange);

  // Whole seconds first, checked against what nanoseconds in 64 bits can hold.
  const std::int64_t seconds = static_cast<std::int64_t>(chr::sys_days{ymd}.time_since_epoch().count()) * 86'400 +
                               hour * 3'600 + minute * 60 + second - offset_minutes * 60;
  // Year 9999 is about 2.5e11 seconds, far past the 9223372035 allowed here; multiplying by 10^9
  // before this check would overflow. The one second taken off leaves room for the fraction.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return fail(kOutOfRange);
  return UtcTime{chr::seconds{seconds} + chr::nanoseconds{nanos}};
}

std::string_view weekday_name(int tm_wday) {
  static constexpr std::string_view kNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday"};
  return tm_wday >= 0 && tm_wday < 7 ? kNames[tm_wday] : std::string_view("?");
}

std::string format_local(UtcTime time, std::string_view pattern) {
  std::tm tm{};
  // A time that cannot be converted gives an empty string.
  if (!local_tm(time, tm)) return {};
  std::string out;
  out.reserve(pattern.size() + 16);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A lone '%' at the end of the pattern has no letter after it and is copied.
    if (c != '%' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    const char spec = pattern[++i];
    switch (spec) {
      case 'Y': out += fmt::format("{:04}", tm.tm_year + 1900); break;
      case 'm': out += fmt::format("{:02}", tm.tm_mon + 1); break;
      case 'd': out += fmt::format("{:02}", tm.tm_mday); break;
      case 'H': out += fmt::format("{:02}", tm.tm_hour); break;
      case 'M': out += fmt::format("{:02}", tm.tm_min); break;
      case 'S': out += fmt::format("{:02}", tm.tm_sec); break;
      case 'A': out += weekday_name(tm.tm_wday); break;
      case '%': out.push_back('%'); break;
      default:
        out.push_back('%');
        out.push_back(spec);
    }
  }
  return out;
}

std::uint64_t unix_millis(UtcTime time) {
  const auto ms = chr::floor<chr::milliseconds>(time).time_since_epoch().count();
  // Negative counts are caught before the cast, which would wrap them to huge values.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

double elapsed_seconds(MonoTime from, MonoTime to) {
  return chr::duration<double>(to - from).count();
}

}  // namespace tovalmie
