// The page's formatting helpers, case by case.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  default_meeting_title,
  escape_html,
  format_clock,
  format_duration,
  format_meeting_date,
} from "../../ui/src/format.js";

test("format_duration and format_clock", () => {
  // input, duration, clock
  const cases = [
    [0, "0:00", "00:00:00"],
    [5, "0:05", "00:00:05"],
    [59.99, "0:59", "00:00:59"],
    [60, "1:00", "00:01:00"],
    [754, "12:34", "00:12:34"],
    [3599, "59:59", "00:59:59"],
    [3600, "1:00:00", "01:00:00"],
    [3661.7, "1:01:01", "01:01:01"],
    [36000 + 62, "10:01:02", "10:01:02"],
    [-4, "0:00", "00:00:00"],
    [undefined, "0:00", "00:00:00"],
    [null, "0:00", "00:00:00"],
    [Number.NaN, "0:00", "00:00:00"],
    ["90", "1:30", "00:01:30"],
  ];
  for (const [input, duration, clock] of cases) {
    assert.equal(format_duration(input), duration, `format_duration(${input})`);
    assert.equal(format_clock(input), clock, `format_clock(${input})`);
  }
});

test("format_meeting_date on the same day, another day, and unreadable times", () => {
  const now = new Date(2026, 2, 14, 18, 0);
  const locale = "en-GB";
  const cases = [
    // time, short, expected
    [new Date(2026, 2, 14, 9, 5).toISOString(), true, "09:05"],
    [new Date(2026, 2, 14, 9, 5).toISOString(), false, "Today, 09:05"],
    [new Date(2026, 2, 14, 0, 0).toISOString(), true, "00:00"],
    [new Date(2026, 2, 13, 23, 59).toISOString(), true, "13 Mar"],
    [new Date(2025, 11, 2, 14, 30).toISOString(), true, "2 Dec"],
    [new Date(2025, 11, 2, 14, 30).toISOString(), false, "Tue 2 December at 14:30"],
    ["not a time", true, "Today"],
    ["not a time", false, "Today"],
    ["", false, "Today"],
    [null, true, "Today"],
  ];
  for (const [time, short, expected] of cases)
    assert.equal(format_meeting_date(time, short, { now, locale }), expected, `${time} short=${short}`);
});

test("format_meeting_date follows the locale's hour format", () => {
  const now = new Date(2026, 2, 14, 18, 0);
  const time = new Date(2026, 2, 14, 15, 7).toISOString();
  assert.equal(format_meeting_date(time, true, { now, locale: "en-US" }), "03:07 PM");
  assert.equal(format_meeting_date(time, true, { now, locale: "de-DE" }), "15:07");
});

test("default_meeting_title names the weekday and the time", () => {
  const cases = [
    [new Date(2026, 2, 14, 9, 5), "Meeting · Saturday, 09:05"],
    [new Date(2026, 2, 16, 23, 59), "Meeting · Monday, 23:59"],
  ];
  for (const [now, expected] of cases) assert.equal(default_meeting_title({ now, locale: "en-GB" }), expected);
});

test("escape_html replaces the five markup characters and nothing else", () => {
  const cases = [
    ["plain text", "plain text"],
    ["<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"],
    [`Tom & "Jerry's"`, "Tom &amp; &quot;Jerry&#039;s&quot;"],
    ["&amp;", "&amp;amp;"],
    ["Straße · naïve — “quotes”", "Straße · naïve — “quotes”"],
    [null, ""],
    [42, "42"],
  ];
  for (const [input, expected] of cases) assert.equal(escape_html(input), expected, String(input));
});
