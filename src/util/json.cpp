// JSON writer, strict parser and record reader; see json.h for the rules and positions.
#include "util/json.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace tovalmie {

namespace {

// The syntax error texts.
constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Deeper nesting is refused, which also bounds the reader's recursion.
constexpr int kMaxDepth = 128;
// Plain decimal notation for 1e-5 <= |d| < 1e21, exponent form outside.
constexpr int kMaxPlainDigits = 21;
// Compared with `kk`, which is the decimal exponent plus one, and excluded itself: 1e-5 has kk =
// -4 and stays plain, 1e-6 has kk = -5 and takes the exponent form.
constexpr int kMinPlainExponent = -5;

// The writer puts this in place of each byte that belongs to no well-formed UTF-8 sequence, so two
// stray bytes give two of them. The lenient parser uses it for a lone surrogate.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Takes an int so that the parser's -1 for "at the end" can be passed in and is simply not a
// digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence that starts at s[i] (a byte >= 0x80), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // Past the end this yields 0, which lies below every allowed range, so a sequence cut off by the
  // end of the text is rejected without separate length tests.
  const auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned lead = byte(0);
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  return length;
}

// Expects a code point up to U+10FFFF that is not a surrogate; the parser's escapes pass nothing
// else. U+00E9 takes the two-byte branch: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `memcpy` allows a read at any alignment. The caller must make sure that eight bytes are there.
// Byte order does not matter, since `needs_attention` only asks whether some byte matches.
std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Whether any byte of `word` is below 0x20, from 0x80, '"' or '\\' (bit tricks on the
// eight bytes at once; a byte that matches is never missed).
bool needs_attention(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // Subtracting 0x20 from a byte below it sets that byte's high bit, as 0x0A - 0x20 gives 0xEA,
  // and `~word` drops bytes whose high bit was set before. The quote and backslash tests turn a
  // match into a zero byte by XOR and look for that. A borrow can mark the byte above a real
  // match, which is harmless because only the yes or no is used.
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return ((word & kHighs) | below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

// `run` is the start of the bytes not yet copied and `i` the byte being looked at. Good bytes only
// move `i`; a byte that needs replacing first flushes the run, then writes its substitute and
// starts a new run behind itself. The output is therefore well-formed UTF-8 even when the input is
// not.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Bytes that need no escape (printable ASCII but " and \, and well-formed UTF-8) are
  // copied in runs: meeting lists carry megabytes of transcript text.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight plain ASCII bytes at a time: none below 0x20, none from 0x80, no quote and
    // no backslash.
    while (i + 8 <= s.size() && !needs_attention(load_word(s.data() + i))) i += 8;
    // The eight-byte loop can stop exactly at the end of the text, so the index has to be tested
    // again before the single-byte read.
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // A whole well-formed sequence stays in the run. When the length is 0, control falls through
    // to the replacement below, which consumes one byte only, so reading picks up again at the
    // very next byte.
    if (c >= 0x80 && (length = utf8_sequence_length(s, i)) != 0) {
      i += length;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x80) {
          out += kReplacementCharacter;
        } else {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        }
    }
    run = ++i;
  }
  out.append(s.data() + run, i - run);
  out += '"';
}

// Shortest round-trip digits of a finite double, laid out with a fraction or an exponent.
void append_finite(std::string& out, double d) {
  // Zero keeps its sign, so a negative zero is written as -0.0 and reads back as one.
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  std::array<char, 32> buffer;
  // The longest shortest-form double, with sign, 17 digits, point and three-digit exponent, has 24
  // characters, so the buffer suffices and the error code is not looked at.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d, std::chars_format::scientific);
  std::string_view text(buffer.data(), result.ptr - buffer.data());  // "-d.ddde-XX"
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  int exponent = 0;
  // `from_chars` accepts a minus but no plus, so only a plus is stepped over: "1.5e-07" is read
  // from "-07" and gives -7.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // the point goes after kk digits
  // The layout follows from the digits and `kk`. 1500 has digits "15" and kk = 4: two zeros fill
  // up to the point, giving 1500.0. 12.5 has "125" and kk = 2, so the point falls inside. 0.00125
  // has "125" and kk = -2, giving "0." plus two zeros plus the digits. 1.5e-7 has kk = -6 and
  // keeps the exponent form, as does 1e21 with kk = 22.
  if (length <= kk && kk <= kMaxPlainDigits) {
    out += digits;
    out.append(kk - length, '0');
    out += ".0";
  } else if (0 < kk && kk <= kMaxPlainDigits) {
    out.append(digits, 0, kk);
    out += '.';
    out.append(digits, kk);
  } else if (kMinPlainExponent < kk && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

// A found string as refusals show it: quoted, \0 \t \r \n \\ \" escaped, other control
// characters (C0, DEL and the two-byte C1 range) as \u{hex}, everything else as it is.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0 &&
                   static_cast<unsigned char>(s[i + 1]) >= 0x80) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));  // C1 controls
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Names the kind and, for scalars, the value of what was found; `invalid_type` and `invalid_value`
// build their messages on it. Containers are named without their content.
std::string describe(const JsonNode& node) {
  switch (node.kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return fmt::format("boolean `{}`", node.boolean);
    case JsonKind::Unsigned: return fmt::format("integer `{}`", node.unsigned_number);
    case JsonKind::Signed: return fmt::format("integer `{}`", node.signed_number);
    case JsonKind::Float: {
      const double d = node.float_number;
      std::string text;
      // `append_finite` looks for an exponent in the digits, which NaN and the infinities do not
      // have, so they must be caught before it.
      if (std::isnan(d)) text = "NaN";
      else if (std::isinf(d)) text = d < 0 ? "-inf" : "inf";
      else append_finite(text, d);
      return fmt::format("floating point `{}`", text);
    }
    case JsonKind::String: return "string " + debug_quoted(node.text);
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return "null";
}

bool is_container(const JsonNode& node) { return node.kind == JsonKind::Array || node.kind == JsonKind::Object; }

template <class Tree>
void write_tree(JsonWriter& writer, const Tree& tree) {
  using Type = typename Tree::value_t;
  switch (tree.type()) {
    case Type::object:
      writer.begin_object();
      // Members come in the tree's own order: sorted by key for `json`, in insertion order for
      // `ordered_json`. The recursion goes as deep as the tree is nested.
      for (auto it = tree.begin(); it != tree.end(); ++it) {
        writer.key(it.key());
        write_tree(writer, it.value());
      }
      writer.end_object();
      break;
    case Type::array:
      writer.begin_array();
      for (const auto& element : tree) write_tree(writer, element);
      writer.end_array();
      break;
    case Type::string: writer.value(tree.template get_ref<const std::string&>()); break;
    case Type::boolean: writer.value(tree.template get<bool>()); break;
    case Type::number_integer: writer.value(tree.template get<std::int64_t>()); break;
    case Type::number_unsigned: writer.value(tree.template get<std::uint64_t>()); break;
    case Type::number_float: writer.value(tree.template get<double>()); break;
    // Kinds that JSON cannot express are written as null, so the output stays valid.
    default: writer.null();  // null, binary, discarded
  }
}

template <class Tree>
std::string tree_text(const Tree& tree, JsonLayout layout) {
  JsonWriter writer(layout);
  write_tree(writer, tree);
  return writer.take();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writer

void JsonWriter::separate() {
  // Runs before each key and each value and writes what must stand in front of it. A value right
  // after its key needs nothing, as the key already took the comma and the line break, so only the
  // flag is cleared. `has_items_` has one entry per open container, telling whether it already
  // holds something; at the top level it is empty and nothing is written.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) {
    out_ += '\n';
    // Two blanks per open container: an item inside two nested containers is indented by four.
    out_.append(2 * has_items_.size(), ' ');
  }
}

// The separator belongs to the surrounding container, so it is written before the new level is
// pushed. The other way round, the new container would be marked as non-empty and its bracket
// indented one level too deep.
JsonWriter& JsonWriter::open(char bracket) {
  separate();
  out_ += bracket;
  has_items_.push_back(false);
  return *this;
}

// Needs an open container, since `back` and `pop_back` on an empty stack are undefined; which
// bracket opened it is not checked. The level is popped before the indent is computed, so the
// closing bracket lines up with the line that opened it. An empty container closes on the same
// line, as [] or {}, in both layouts.
JsonWriter& JsonWriter::close(char bracket) {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had_items) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
  out_ += bracket;
  return *this;
}

JsonWriter& JsonWriter::scalar(std::string_view text) {
  separate();
  out_ += text;
  return *this;
}

JsonWriter& JsonWriter::begin_object() { return open('{'); }
JsonWriter& JsonWriter::end_object() { return close('}'); }
JsonWriter& JsonWriter::begin_array() { return open('['); }
JsonWriter& JsonWriter::end_array() { return close(']'); }
JsonWriter& JsonWriter::null() { return scalar("null"); }
// The text goes in as it is, with no check, so it must be exactly one valid JSON value. In the
// pretty layout it keeps its own spacing.
JsonWriter& JsonWriter::raw_value(std::string_view compact_json) { return scalar(compact_json); }
JsonWriter& JsonWriter::value(bool b) { return scalar(b ? "true" : "false"); }
JsonWriter& JsonWriter::integer(std::int64_t n) { return scalar(std::to_string(n)); }
JsonWriter& JsonWriter::integer(std::uint64_t n) { return scalar(std::to_string(n)); }

// Has to be followed by exactly one value: `after_key_` suppresses the comma and the line break of
// whatever is written next.
JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  separate();
  // JSON has no notation for NaN and the infinities, so they become null.
  if (std::isfinite(d)) append_finite(out_, d);
  else out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value_f32(float f) {
  if (!std::isfinite(f)) return null();
  // The float's shortest digits read as a double: writing that double's shortest
  // digits gives the same digits back.
  char digits[32];
  // A plain cast would show the float's binary error: 0.1f as a double is 0.10000000149011612.
  // Going through the text "0.1" gives the double 0.1, which is written as 0.1.
  const auto written = std::to_chars(digits, digits + sizeof digits, f);
  double d = 0;
  std::from_chars(digits, written.ptr, d);
  return value(d);
}

JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  append_quoted(out_, s);
  return *this;
}

// The whole tree becomes one value at the current place, so it may follow a key or stand in an
// open array; in the pretty layout it is indented to match.
JsonWriter& JsonWriter::value(const nlohmann::json& tree) {
  write_tree(*this, tree);
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::ordered_json& tree) {
  write_tree(*this, tree);
  return *this;
}

std::string to_json(const nlohmann::json& tree) { return tree_text(tree, JsonLayout::Compact); }
std::string to_json(const nlohmann::ordered_json& tree) { return tree_text(tree, JsonLayout::Compact); }
std::string to_json_pretty(const nlohmann::json& tree) { return tree_text(tree, JsonLayout::Pretty); }
std::string to_json_pretty(const nlohmann::ordered_json& tree) { return tree_text(tree, JsonLayout::Pretty); }

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

// The position of byte index i: the line, and the bytes of that line before i.
JsonPos position_of(std::string_view text, std::size_t i) {
  const std::string_view head = text.substr(0, i);
  const std::size_t newline = head.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto lines = std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  return {static_cast<std::size_t>(lines) + 1, i - line_start};
}

// Decimal exponent of the first significant digit of a number token (1e400 -> 400, 0.01 -> -2);
// tells overflow from underflow when from_chars finds the value out of range.
long leading_exponent(std::string_view token) {
  // The token has already passed the grammar in `number`, so it is not empty and an exponent mark
  // is followed by at least one digit.
  if (token.front() == '-') token.remove_prefix(1);
  const std::size_t e = token.find_first_of("eE");
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = token.substr(e + 1);
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || negative) digits.remove_prefix(1);
    // An exponent too large for `long` is replaced by half its range, which leaves room to add the
    // digit counts below without overflow.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc{})
      exponent = LONG_MAX / 2;
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = token.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return LONG_MIN / 2;  // zero never overflows
  // Traced for 0.01: the point is at 1 and the first nonzero digit at 3, which is place 2 once the
  // point is left out, so the result is 0 + 1 - 1 - 2 = -2.
  const std::size_t position = first < point ? first : first - 1;  // among the digits alone
  return exponent + static_cast<long>(point) - 1 - static_cast<long>(position);
}

// A recursive-descent parser over one cursor, `i_`. The bool methods return false after putting
// the fault in `error_`, and callers must pass that on at once, since cursor and depth are not
// restored. The text is only viewed, so it must outlive the parser, and one parser reads one text.
class Parser {
 public:
  explicit Parser(std::string_view text, bool lone_surrogates_replaced = false)
      : s_(text), lone_surrogates_replaced_(lone_surrogates_replaced) {}

  JsonResult<JsonNode> run() {
    JsonNode root;
    if (auto read = run_into(root); !read) return std::unexpected(std::move(read.error()));
    return root;
  }

  // As `run`, leaving in `root` what was read up to a fault.
  JsonResult<void> run_into(JsonNode& root) {
    if (!value(root)) return std::unexpected(std::move(error_));
    // Anything but blanks after the value is refused. `skip_blanks` gives -1 at the end and a byte
    // value otherwise, so even a zero byte counts as trailing text.
    if (skip_blanks() >= 0) return std::unexpected(peek_error(kTrailingCharacters));
    return {};
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // The cast keeps bytes from 0x80 positive, so none of them can be mistaken for the -1 that
  // stands for the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[i_]); }
  // Valid wherever no line feed lies between line_start_ and i_: line feeds only occur in blanks.
  JsonPos here() const { return {line_, i_ - line_start_}; }

  JsonError error_at(std::string_view message, std::size_t index) const {
    return {std::string(message), position_of(s_, index)};
  }
  // fail(): after the bytes consumed; peek_error(): at the byte looked at.
  bool fail(std::string_view message) {
    error_ = error_at(message, i_);
    return false;
  }
  JsonError peek_error(std::string_view message) const {
    // Counts the byte looked at as read although `i_` has not moved past it. At the end of the
    // text there is no such byte, so the index is held at the size.
    return error_at(message, std::min(i_ + 1, s_.size()));
  }
  bool fail_peek(std::string_view message) {
    error_ = peek_error(message);
    return false;
  }

  // The one place that moves the line count on, which is enough because a raw line feed inside a
  // string is refused as a control character. Returns the byte it stopped at without consuming it.
  int skip_blanks() {
    while (!at_end()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++i_;
    }
    return peek();
  }

  // Chooses the reader by the first byte. The node has to be freshly made: the branches for null
  // and false do not store a value and rely on its defaults. `start` is taken after the blanks and
  // `end` right after the value, and the record reader's errors point there.
  bool value(JsonNode& out) {
    const int c = skip_blanks();
    if (c < 0) return fail_peek(kEofWhileParsingValue);
    out.start = here();
    bool ok = false;
    if (c == 'n') {
      ok = word("null");
    } else if (c == 't') {
      ok = word("true");
      out.kind = JsonKind::Bool;
      out.boolean = true;
    } else if (c == 'f') {
      ok = word("false");
      out.kind = JsonKind::Bool;
    } else if (c == '"') {
      ++i_;
      ok = string(out.text);
      out.kind = JsonKind::String;
    } else if (c == '[' || c == '{') {
      ok = container(out);
    } else if (c == '-' || is_digit(c)) {
      ok = number(out);
    } else {
      return fail_peek(kExpectedValue);
    }
    out.end = here();
    return ok;
  }

  // At a mismatch the wrong byte has been consumed and counts in the error column: "nux" fails
  // after the x. A text that ends early, such as "nul", gets the end-of-file message instead.
  bool word(std::string_view expected) {
    ++i_;  // the first letter was looked at already
    for (const char c : expected.substr(1)) {
      if (at_end()) return fail(kEofWhileParsingValue);
      if (s_[i_++] != c) return fail(kExpectedIdent);
    }
    return true;
  }

  void digits() {
    while (is_digit(peek())) ++i_;
  }

  bool number(JsonNode& out) {
    const std::size_t begin = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (at_end()) return fail(kEofWhileParsingValue);
    const char first = s_[i_++];
    // A leading zero must stand alone before a point or an exponent, so "0.5" passes and "01" is
    // refused at the 1.
    if (first == '0') {
      if (is_digit(peek())) return fail_peek(kInvalidNumber);
    } else if (is_digit(first)) {
      digits();
    } else {
      return fail(kInvalidNumber);
    }
    bool integral = true;
    if (peek() == '.') {
      ++i_;
      // At least one digit is required after the point; "1." and "1.e5" are refused.
      if (!is_digit(peek())) return fail_peek(at_end() ? kEofWhileParsingValue : kInvalidNumber);
      digits();
      integral = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (at_end()) return fail(kEofWhileParsingValue);
      if (!is_digit(s_[i_++])) return fail(kInvalidNumber);
      digits();
      integral = false;
    }
    const std::string_view token = s_.substr(begin, i_ - begin);
    if (integral) {
      const std::string_view magnitude = token.substr(negative ? 1 : 0);
      std::uint64_t u = 0;
      // Only tokens without point and exponent get here. One too large for 64 bits, such as
      // 18446744073709551616, makes `from_chars` fail and is read as a float further down.
      if (std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u).ec == std::errc{}) {
        if (!negative) {
          out.kind = JsonKind::Unsigned;
          out.unsigned_number = u;
          return true;
        }
        // "-0" and integers below the i64 range become floats.
        if (u != 0 && u <= (std::uint64_t{1} << 63)) {
          out.kind = JsonKind::Signed;
          // The negation is done in unsigned arithmetic, where wrapping is defined, so a magnitude
          // of 2^63 gives the smallest i64 without signed overflow.
          out.signed_number = static_cast<std::int64_t>(0 - u);
          return true;
        }
      }
    }
    double d = 0;
    const auto parsed = std::from_chars(token.data(), token.data() + token.size(), d);
    // `from_chars` reports too large and too small with the same code and leaves `d` alone. The
    // position of the leading digit decides: 1e400 is refused, 1e-400 reads as 0.0.
    if (parsed.ec == std::errc::result_out_of_range) {
      if (leading_exponent(token) > 0) return fail(kNumberOutOfRange);
      d = negative ? -0.0 : 0.0;  // underflow reads as zero
    }
    out.kind = JsonKind::Float;
    out.float_number = d;
    return true;
  }

  // After the opening quote; leaves i_ after the closing one.
  bool string(std::string& out) {
    for (;;) {
      // Plain bytes are only stepped over and then appended in one piece. The piece is appended
      // before an escape is decoded, so the output keeps the order of the text.
      const std::size_t run = i_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++i_;
          continue;
        }
        // Raw bytes from 0x80 must form well-formed UTF-8, so a decoded string is valid UTF-8. The
        // fault is placed at the sequence's first byte, which has not been consumed.
        const std::size_t length = utf8_sequence_length(s_, i_);
        if (length == 0) {
          error_ = error_at(kInvalidCodePoint, i_);
          return false;
        }
        i_ += length;
      }
      out.append(s_.substr(run, i_ - run));
      if (at_end()) return fail(kEofWhileParsingString);
      const char c = s_[i_++];
      if (c == '"') return true;
      // Besides the end, the loop above stops at a quote, a backslash or a control character, so
      // what is left here is a raw control character, for example an unescaped line feed.
      if (c != '\\') return fail(kControlCharacter);
      if (!escape(out)) return false;
    }
  }

  bool escape(std::string& out) {
    if (at_end()) return fail(kEofWhileParsingString);
    switch (s_[i_++]) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return unicode_escape(out);
      default: return fail(kInvalidEscape);
    }
  }

  bool hex4(std::uint32_t& out) {
    // The cursor never passes the end, so the subtraction cannot wrap. With too few bytes left the
    // cursor goes to the end, and the error is reported there.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail(kEofWhileParsingString);
    }
    const std::string_view hex = s_.substr(i_, 4);
    i_ += 4;
    // All four characters are tested first because `from_chars` stops quietly at the first bad
    // one: "12g4" would otherwise be read as 0x12.
    if (!std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      return fail(kInvalidEscape);
    std::from_chars(hex.data(), hex.data() + 4, out, 16);
    return true;
  }

  // After "\u": a code point, or a UTF-16 surrogate pair written as two escapes.
  bool unicode_escape(std::string& out) {
    std::uint32_t high = 0;
    if (!hex4(high)) return false;
    if (high >= 0xDC00 && high <= 0xDFFF) {
      // A lone trailing surrogate gets the same text as a lone leading one.
      if (!lone_surrogates_replaced_) return fail(kLoneLeadingSurrogate);
      out += kReplacementCharacter;
      return true;
    }
    // Outside the surrogate range a single escape is already a complete code point. From here on
    // `high` is a leading surrogate and needs a partner.
    if (high < 0xD800 || high > 0xDBFF) {
      append_utf8(out, high);
      return true;
    }
    // Where the partner should start; a replaced lone surrogate leaves whatever stands
    // there to be read on its own.
    const std::size_t partner = i_;
    // Ends the case of a leading surrogate without a valid partner. Strict parsing fails at the
    // current position; lenient parsing writes the replacement character and steps back to
    // `partner`. So a lone surrogate followed by the escape \n gives the replacement character and
    // then a line feed, although the backslash had been consumed here.
    const auto lone = [&](std::string_view message) {
      if (!lone_surrogates_replaced_) return fail(message);
      i_ = partner;
      out += kReplacementCharacter;
      return true;
    };
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return lone_surrogates_replaced_ ? lone("") : fail(kEofWhileParsingString);
      if (s_[i_++] != expected) return lone(kUnexpectedEndOfHexEscape);
    }
    std::uint32_t low = 0;
    // Lenient parsing steps back when the second escape is cut off; that escape is then read on
    // its own and fails in `hex4`. Strict parsing fails there directly.
    if (s_.size() - i_ < 4 && lone_surrogates_replaced_) return lone("");
    if (!hex4(low)) return false;
    // The second escape is valid but no trailing surrogate. When lenient it is read again from its
    // backslash, so it can still be a character of its own or start a real pair.
    if (low < 0xDC00 || low > 0xDFFF) return lone(kLoneLeadingSurrogate);
    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
    return true;
  }

  // At "[" or "{": the elements or members up to the closing bracket.
  bool container(JsonNode& out) {
    const bool object = s_[i_] == '{';
    const char close = object ? '}' : ']';
    // The count includes this container, so 127 nested levels are accepted and the 128th is
    // refused. It is lowered again only on success, since a fault ends the parse anyway.
    if (++depth_ >= kMaxDepth) return fail_peek(kRecursionLimit);
    ++i_;
    out.kind = object ? JsonKind::Object : JsonKind::Array;
    for (bool first = true;; first = false) {
      int c = skip_blanks();
      if (c < 0) return fail_peek(object ? kEofWhileParsingObject : kEofWhileParsingList);
      if (c == close) break;
      if (!first) {
        // A comma is required before each item but the first. A closing bracket right after it
        // gets its own message, so [1,] is reported as a trailing comma and not as a missing
        // value.
        if (c != ',') return fail_peek(object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
        ++i_;
        c = skip_blanks();
        if (c == close) return fail_peek(kTrailingComma);
        if (c < 0) return fail_peek(kEofWhileParsingValue);
      }
      // The item is added before it is read, so after a fault the last one may be incomplete;
      // `parse_page_message` counts on this. The reference stays valid while reading, because
      // nested values grow their own lists and not this one.
      if (!(object ? member(out.members.emplace_back(), c) : value(out.elements.emplace_back()))) return false;
    }
    ++i_;
    --depth_;
    return true;
  }

  // At the byte `c` where a key should start.
  bool member(JsonMember& out, int c) {
    if (c != '"') return fail_peek(kKeyMustBeAString);
    ++i_;
    if (!string(out.key)) return false;
    c = skip_blanks();
    // Taken after the blanks that follow the key, so it normally lies at the colon. `read_struct`
    // reports duplicate fields at this position.
    out.key_end = here();
    if (c != ':') return fail_peek(c < 0 ? kEofWhileParsingObject : kExpectedColon);
    ++i_;
    return value(out.value);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  int depth_ = 0;
  JsonError error_;
  bool lone_surrogates_replaced_ = false;
};

}  // namespace

JsonResult<JsonNode> parse_json_node(std::string_view text) { return Parser(text).run(); }

// Positions are lost in the conversion, and of several members with one key the last one wins.
// Callers that need either have to keep the node tree.
JsonResult<nlohmann::json> parse_json_value(std::string_view text) {
  auto node = parse_json_node(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return value_from_node(*node);
}

// Like `parse_json_value`, except that lone surrogates are replaced instead of refused.
// `read_before_fault` may be null and is written only on a fault: it becomes an object with the
// members read so far, or an empty one when the root is no object. The last member is dropped even
// if it was complete, so a text that breaks off after {"a":1,"b":2 keeps just a.
JsonResult<nlohmann::json> parse_page_message(std::string_view text, nlohmann::json* read_before_fault) {
  JsonNode root;
  auto read = Parser(text, true).run_into(root);
  if (read) return value_from_node(root);
  if (read_before_fault != nullptr) {
    *read_before_fault = nlohmann::json::object();
    // The last member is the one the fault may lie in.
    if (root.kind == JsonKind::Object && !root.members.empty()) root.members.pop_back();
    if (root.kind == JsonKind::Object)
      for (auto& member : root.members) (*read_before_fault)[member.key] = value_from_node(member.value);
  }
  return std::unexpected(std::move(read.error()));
}

// Lets the record reader work on a tree that was not parsed from text. No positions are filled in
// here.
JsonNode node_from_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  JsonNode node;
  switch (value.type()) {
    case Type::boolean:
      node.kind = JsonKind::Bool;
      node.boolean = value.get<bool>();
      break;
    case Type::number_integer:
      // Non-negative numbers become Unsigned even when the tree stores them as signed, which
      // matches what the parser produces for the same number.
      if (const auto n = value.get<std::int64_t>(); n < 0) {
        node.kind = JsonKind::Signed;
        node.signed_number = n;
      } else {
        node.kind = JsonKind::Unsigned;
        node.unsigned_number = static_cast<std::uint64_t>(n);
      }
      break;
    case Type::number_unsigned:
      node.kind = JsonKind::Unsigned;
      node.unsigned_number = value.get<std::uint64_t>();
      break;
    case Type::number_float:
      node.kind = JsonKind::Float;
      node.float_number = value.get<double>();
      break;
    case Type::string:
      node.kind = JsonKind::String;
      node.text = value.get_ref<const std::string&>();
      break;
    case Type::array:
      node.kind = JsonKind::Array;
      for (const auto& element : value) node.elements.push_back(node_from_value(element));
      break;
    case Type::object:
      node.kind = JsonKind::Object;
      for (auto it = value.begin(); it != value.end(); ++it)
        node.members.push_back({it.key(), {}, node_from_value(it.value())});
      break;
    default: break;  // null, binary, discarded
  }
  return node;
}

nlohmann::json value_from_node(const JsonNode& node) {
  switch (node.kind) {
    case JsonKind::Null: return nullptr;
    case JsonKind::Bool: return node.boolean;
    case JsonKind::Unsigned: return node.unsigned_number;
    case JsonKind::Signed: return node.signed_number;
    case JsonKind::Float: return node.float_number;
    case JsonKind::String: return node.text;
    case JsonKind::Array: {
      // Created explicitly as an array, since a default `json` is null and a list without elements
      // would end up as null.
      nlohmann::json array = nlohmann::json::array();
      for (const JsonNode& element : node.elements) array.push_back(value_from_node(element));
      return array;
    }
    case JsonKind::Object: {
      nlohmann::json object = nlohmann::json::object();
      // Assignment by key lets a later duplicate replace an earlier one.
      for (const JsonMember& member : node.members) object[member.key] = value_from_node(member.value);
      return object;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Record reader

std::string error_text(const JsonError& error) {
  if (error.pos.line == 0) return error.message;
  return fmt::format("{} at line {} column {}", error.message, error.pos.line, error.pos.column);
}

// Searches from the back, so the last duplicate wins, as in `value_from_node`. The result is null
// when the key is absent and otherwise points into `object`, so it must not outlive it.
const JsonNode* find_member(const JsonNode& object, std::string_view key) {
  const auto& members = object.members;
  const auto found = std::find_if(members.rbegin(), members.rend(), [&](const JsonMember& m) { return m.key == key; });
  return found == members.rend() ? nullptr : &found->value;
}

JsonError invalid_type(const JsonNode& found, std::string_view expected) {
  // A wrong scalar is read whole before the refusal; a container only has its first byte looked at.
  return {fmt::format("invalid type: {}, expected {}", describe(found), expected),
          is_container(found) ? found.start : found.end};
}

// Meant for scalars, which have been read whole by then, so the position is the end of the value.
JsonError invalid_value(const JsonNode& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(found), expected), found.end};
}

// This and the readers below assign `out` only on success, so the caller's earlier value survives
// a refusal.
JsonResult<void> read_into(const JsonNode& node, std::string& out) {
  if (node.kind != JsonKind::String) return std::unexpected(invalid_type(node, "a string"));
  out = node.text;
  return {};
}

JsonResult<void> read_into(const JsonNode& node, bool& out) {
  if (node.kind != JsonKind::Bool) return std::unexpected(invalid_type(node, "a boolean"));
  out = node.boolean;
  return {};
}

namespace {

// An integer within [min, max]; floats are a wrong type, integers outside the range a wrong value.
template <class T>
JsonResult<void> read_integer(const JsonNode& node, T& out, std::string_view name) {
  // `in_range` compares by value across signedness: -1 is not in range for u64 and is refused as a
  // wrong value, rather than wrapping to a huge number.
  if (node.kind == JsonKind::Unsigned && std::in_range<T>(node.unsigned_number)) {
    out = static_cast<T>(node.unsigned_number);
  } else if (node.kind == JsonKind::Signed && std::in_range<T>(node.signed_number)) {
    out = static_cast<T>(node.signed_number);
  } else if (node.kind == JsonKind::Unsigned || node.kind == JsonKind::Signed) {
    return std::unexpected(invalid_value(node, name));
  } else {
    return std::unexpected(invalid_type(node, name));
  }
  return {};
}

}  // namespace

JsonResult<void> read_into(const JsonNode& node, std::uint64_t& out) { return read_integer(node, out, "u64"); }
JsonResult<void> read_into(const JsonNode& node, std::uint32_t& out) { return read_integer(node, out, "u32"); }
JsonResult<void> read_into(const JsonNode& node, std::int64_t& out) { return read_integer(node, out, "i64"); }

// Integers are accepted for a floating-point field. Beyond 2^53 the conversion may round to the
// nearest double.
JsonResult<void> read_into(const JsonNode& node, double& out) {
  switch (node.kind) {
    case JsonKind::Float: out = node.float_number; return {};
    case JsonKind::Unsigned: out = static_cast<double>(node.unsigned_number); return {};
    case JsonKind::Signed: out = static_cast<double>(node.signed_number); return {};
    default: return std::unexpected(invalid_type(node, "f64"));
  }
}

// Reads a record written either as an object, by key, or as an array, by position. `read_field`
// gets the index into `fields` and the value and does the storing, so the order of `fields` must
// match what it expects. The first error ends the read, and fields stored before it stay stored.
JsonResult<void> read_struct(const JsonNode& node, std::string_view name, std::span<const JsonField> fields,
                             const JsonFieldReader& read_field) {
  if (node.kind == JsonKind::Object) {
    std::vector<bool> seen(fields.size());
    for (const JsonMember& member : node.members) {
      const auto field = std::find_if(fields.begin(), fields.end(), [&](const JsonField& f) { return f.key == member.key; });
      // Unknown keys are passed over, even when they occur more than once.
      if (field == fields.end()) continue;
      const auto index = static_cast<std::size_t>(field - fields.begin());
      // Tested before the second value is read, so a repeated field is refused whatever its value.
      // This is stricter than `find_member`, where the last one wins.
      if (seen[index]) return std::unexpected(JsonError{fmt::format("duplicate field `{}`", member.key), member.key_end});
      seen[index] = true;
      if (auto read = read_field(index, member.value); !read) return read;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // In the object form only Required fields must be there. `read_field` is not called for
      // other missing ones, so they keep what the caller put in.
      if (!seen[i] && fields[i].presence == JsonPresence::Required)
        return std::unexpected(JsonError{fmt::format("missing field `{}`", fields[i].key), node.end});
    }
    return {};
  }
  if (node.kind == JsonKind::Array) {
    // Like a derived visit_seq: the count named is the index of the first field that is missing.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < node.elements.size()) {
        if (auto read = read_field(i, node.elements[i]); !read) return read;
      } else if (fields[i].presence != JsonPresence::Defaulted) {
        return std::unexpected(JsonError{
            fmt::format("invalid length {}, expected struct {} with {} elements", i, name, fields.size()), node.end});
      }
    }
    if (node.elements.size() > fields.size()) {
      if (node.start.line == 0)
        return std::unexpected(
            JsonError{fmt::format("invalid length {}, expected fewer elements in array", node.elements.size()), {}});
      JsonPos extra = node.elements[fields.size()].start;
      ++extra.column;  // at the extra element's first byte, which was looked at
      return std::unexpected(JsonError{std::string(kTrailingCharacters), extra});
    }
    return {};
  }
  return std::unexpected(invalid_type(node, fmt::format("struct {}", name)));
}

namespace {

// Smaller buffers are not worth keeping; `give_back_storage` leaves them to the caller.
constexpr std::size_t kSmallestKeptStorage = 1024 * 1024;

// One spare buffer is shared by all threads. The lock covers just the exchange of the string, not
// the allocating or freeing of large blocks.
std::mutex spare_mutex;
std::string spare_storage;  // under spare_mutex

// A fresh text of many megabytes is written page by page from its start, and each first
// write to a page is a fault: on 2 MiB pages there are 512 times fewer of them (a
// quarter of a 100,000-meeting list's time went to faults). Only the room the text
// takes becomes memory, as on small pages.
void advise_large_pages(std::string& storage) {
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  // Below 16 MiB of capacity the request is skipped.
  if (storage.capacity() < 8 * kLargePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(storage.data());
  // The start is rounded up and the end down, so only whole large pages inside this buffer are
  // named and neighbouring memory is left out. A start at 0x300000 gives 0x400000.
  const std::uintptr_t begin = (start + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (start + storage.capacity()) & ~(kLargePage - 1);
  // Refused where the system has no large pages: the text is then written as before.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

// Returns an empty string with room for at least `at_least` bytes. The spare leaves the shared
// slot whether it fits or not, so two threads cannot get the same buffer and the second one
// allocates its own.
std::string take_spare_storage(std::size_t at_least) {
  std::string storage;
  {
    std::lock_guard lock(spare_mutex);
    // Too small for this text: freed rather than kept, since texts only grow as a
    // library does.
    if (spare_storage.capacity() > 0) storage = std::exchange(spare_storage, std::string());
  }
  // Emptying the string keeps its room, which is the point of reusing it.
  storage.clear();
  if (storage.capacity() >= at_least) return storage;
  storage = std::string();
  storage.reserve(at_least);
  // Has to come after `reserve` and before the text is written, since the advice is meant for
  // pages not yet touched.
  advise_large_pages(storage);
  return storage;
}

void give_back_storage(std::string&& text) {
  if (text.capacity() < kSmallestKeptStorage) return;
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released first and a buffer of many megabytes is freed without making other threads wait.
  std::string dropped;  // freed outside the lock
  text.clear();
  std::lock_guard lock(spare_mutex);
  // The larger buffer stays as the spare, and on a tie the one already kept. The loser moves into
  // `dropped`.
  if (text.capacity() <= spare_storage.capacity()) {
    dropped = std::move(text);
    return;
  }
  dropped = std::exchange(spare_storage, std::move(text));
}

}  // namespace tovalmie
