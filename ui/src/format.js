// Formatting helpers every part of the page uses. Pure: no DOM, no storage, so that
// `node --test` runs them. Dates are read in the local time zone and written in the
// user's locale unless a caller passes one (tests do, to pin the output).

// Whole seconds: a negative, missing or non-numeric value counts 0, fractions are dropped.
function whole_seconds(seconds) {
  const value = Number(seconds);
  if (!Number.isFinite(value) || value < 0) return 0;
  return Math.floor(value);
}

const two = (n) => String(n).padStart(2, "0");

// "4:05", "59:59", "1:00:00": minutes and seconds, hours only from one hour on.
export function format_duration(seconds) {
  const total = whole_seconds(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// "00:04:05": always three two-digit fields (hours grow past two digits after 99 h).
export function format_clock(seconds) {
  const total = whole_seconds(seconds);
  return `${two(Math.floor(total / 3600))}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}

function parse_time(text) {
  if (text instanceof Date) return Number.isNaN(text.getTime()) ? null : text;
  if (typeof text !== "string" || text.trim() === "") return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

function same_local_day(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// One formatter per locale and options: making one costs far more than using it (a list of
// 10,000 meetings formats 10,000 dates). The options are the fixed records below.
const formatters = new Map(); // options -> locale -> formatter

function date_format(locale, options) {
  let byLocale = formatters.get(options);
  if (!byLocale) formatters.set(options, byLocale = new Map());
  let formatter = byLocale.get(locale);
  if (!formatter) byLocale.set(locale, formatter = new Intl.DateTimeFormat(locale, options));
  return formatter;
}

const CLOCK = { hour: "2-digit", minute: "2-digit" };
const SHORT_DATE = { month: "short", day: "numeric" };
const LONG_DATE = { weekday: "short", month: "long", day: "numeric", hour: "2-digit", minute: "2-digit" };
const WEEKDAY = { weekday: "long" };

const clock_time = (date, locale) => date_format(locale, CLOCK).format(date);

// A meeting's date for lists (short) and headings (long). A time that does not parse
// reads "Today": the core writes the time itself, so only a meeting being created lacks one.
export function format_meeting_date(text, short, { now = new Date(), locale = undefined } = {}) {
  const date = parse_time(text);
  if (!date) return "Today";
  if (same_local_day(date, now)) return short ? clock_time(date, locale) : `Today, ${clock_time(date, locale)}`;
  return date_format(locale, short ? SHORT_DATE : LONG_DATE).format(date);
}

// "Meeting · Tuesday, 09:30".
export function default_meeting_title({ now = new Date(), locale = undefined } = {}) {
  return `Meeting · ${date_format(locale, WEEKDAY).format(now)}, ${clock_time(now, locale)}`;
}

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#039;" };

// For text that leaves the page as markup (copies, exports built in the page). The page
// itself never parses text as HTML: it builds nodes (dom.js).
export function escape_html(value) {
  return String(value ?? "").replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}
