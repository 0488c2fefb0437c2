// The core's one JSON writer and its one strict JSON reader.
//
// Writing. `JsonWriter` writes compact text (records, replies, receipts, stored lists) or the pretty
// layout of settings.json and update_check.json: two blanks per level, "key": value, empty
// containers as [] and {}, no line feed at the end. Keys come out in the order the caller writes
// them. Trees built with nlohmann::json keep their keys in byte order; `to_json` writes such a tree
// through this same writer, never through nlohmann's own dump, so every number follows one rule:
//   - integers in decimal;
//   - a double in its shortest round-trip digits, always with a fraction or an exponent: 3.0, 12.5,
//     0.00001, 100000000000000000000.0 (1e20), 1e21, 1.5e-7, -0.0; plain decimals from 1e-5 up to
//     below 1e21, exponent form (no "+") outside; NaN and infinities as null;
//   - strings escaped as \" \\ \b \f \n \r \t, other control characters as \u00xx (lower-case hex),
//     everything else as UTF-8 unchanged ("/" too). Bytes that are not UTF-8 become U+FFFD, so the
//     output is always JSON that this reader reads back.
// Conversions use std::to_chars/from_chars, never the process locale (GTK sets one): no decimal
// comma can reach a file.
//
// Reading. `parse_json_node` parses a text into a `JsonNode` tree that keeps every object member in
// order, repeated keys included, with the position of each value. Record readers then use
// `read_struct` and the `read_into` overloads. Their refusals have fixed texts, which reach the page:
//   "missing field `model`", "duplicate field `theme`", "invalid type: string \"abc\", expected u64",
//   "invalid value: integer `-1`, expected u32", "invalid length 2, expected struct CustomPrompt with
//   3 elements"; found values read "null", "boolean `true`", "integer `5`", "floating point `600.0`",
//   "string \"x\"", "sequence", "map". A found string is quoted with \0 \t \r \n \\ \" escaped and
//   the other control characters (C0, DEL, C1) written as \u{hex}.
// Syntax errors have fixed texts too ("expected value", "EOF while parsing an object", "trailing
// characters", "key must be a string", "recursion limit exceeded", ...). Only blank, tab, line feed
// and carriage return may surround the top-level value; 128 nested arrays/objects are refused.
//
// Positions. `JsonError::pos` holds a line and a column: lines count from 1; the column is the
// number of bytes of that line before the reported point, i.e. the 1-based column of the last byte
// read (0 at the start of a line). `error_text` appends " at line L column C" when the error has a
// position. The reported point:
//   - a syntax error: at the offending byte, or after the bytes consumed when it was found;
//   - a wrong type: just after a scalar value (it is read whole), just before the "[" or "{" of a
//     container (only its first byte is looked at);
//   - an integer out of range: just after the number;
//   - a duplicate field: after the repeated key (and any blanks before its colon);
//   - a missing field or a short array: just after the closing "}" or "]";
//   - an array longer than its record: "trailing characters" at the first extra element.
// Trees that did not come from text (`node_from_value`) carry no positions; their errors have none and
// a too-long array reads "invalid length N, expected fewer elements in array". Command arguments go
// that way: parse with `parse_json_value`, look the keys up, read each through `node_from_value`, and
// show `JsonError::message`.
//
// The whole text is checked before any record rule, so a syntax error anywhere wins over a record
// error earlier in the text, and the nesting limit also holds inside skipped values.
//
// Threads: everything here is pure and may be called from any thread; no locks.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalmie {

// ---------------------------------------------------------------------------------------------
// Writing

enum class JsonLayout : std::uint8_t { Compact, Pretty };

class JsonWriter;

// A record that can be written has `void write_json(JsonWriter&, const Record&)` next to it.
template <class T>
concept JsonWritable = requires(JsonWriter& w, const T& v) { write_json(w, v); };

// Incremental writer: values, keys and containers in the order called. Misnesting is the caller's
// fault and is not checked.
class JsonWriter {
 public:
  explicit JsonWriter(JsonLayout layout = JsonLayout::Compact) : pretty_(layout == JsonLayout::Pretty) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  // A value written earlier by a compact JsonWriter, placed as it stands (a command's
  // reply inside the frame that carries it). The text is not checked.
  JsonWriter& raw_value(std::string_view compact_json);
  JsonWriter& value(std::nullptr_t) { return null(); }
  JsonWriter& value(bool b);
  JsonWriter& value(double d);  // non-finite -> null
  // A 32-bit float in the fewest digits that read back as that float (0.354f gives
  // 0.354, not the digits of its double); non-finite -> null. Named, not an overload,
  // so that floats passed to `value` keep writing as doubles.
  JsonWriter& value_f32(float f);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& value(T n) {
    if constexpr (std::is_signed_v<T>) return integer(static_cast<std::int64_t>(n));
    else return integer(static_cast<std::uint64_t>(n));
  }
  JsonWriter& value(const nlohmann::json& tree);
  JsonWriter& value(const nlohmann::ordered_json& tree);
  template <class T>
  JsonWriter& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  template <class T>
  JsonWriter& value(const std::vector<T>& items) {
    begin_array();
    for (const auto& item : items) value(item);
    return end_array();
  }
  template <class T>
  JsonWriter& value(const std::map<std::string, T>& entries) {
    begin_object();
    for (const auto& [k, v] : entries) field(k, v);
    return end_object();
  }
  template <JsonWritable T>
  JsonWriter& value(const T& record) {
    write_json(*this, record);
    return *this;
  }

  // key(name) then value(v).
  template <class T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  // Room for `bytes` of output, so a large reply grows its buffer once.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // Writes on into `storage`'s memory (its text is dropped): a large reply built in
  // the memory of an earlier one (`take_spare_storage`) takes no fresh pages. Before
  // anything is written.
  void use_storage(std::string storage) {
    storage.clear();
    out_ = std::move(storage);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  JsonWriter& integer(std::int64_t n);
  JsonWriter& integer(std::uint64_t n);
  void separate();  // comma and line break before a value or key
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  JsonWriter& scalar(std::string_view text);

  std::string out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> has_items_;  // one entry per open container
};

// The memory of one large written text, kept for the next text of about its size. The
// meeting list of a large library is hundreds of megabytes: in fresh memory at every
// call, each 4 KiB of it costs a page fault and zeroing, more than writing it. One
// slot holds the largest text given back; texts under 1 MiB are not kept. Any thread.
// An empty string with room for `at_least` bytes: the kept memory when it is large
// enough (the slot is then empty), else fresh memory.
std::string take_spare_storage(std::size_t at_least);
// Keeps `text`'s memory for `take_spare_storage` (its text is dropped).
void give_back_storage(std::string&& text);

// A whole tree as text, through JsonWriter (nlohmann's dump is never used).
std::string to_json(const nlohmann::json& tree);
std::string to_json(const nlohmann::ordered_json& tree);
std::string to_json_pretty(const nlohmann::json& tree);
std::string to_json_pretty(const nlohmann::ordered_json& tree);

// Any writable value (a record, a list, a map, a text, an optional) as compact text.
template <class T>
std::string to_compact_json(const T& value) {
  JsonWriter writer;
  writer.value(value);
  return writer.take();
}

// ---------------------------------------------------------------------------------------------
// Reading

struct JsonPos {
  std::size_t line = 0;  // 0: no position (the error came from a tree built in memory)
  std::size_t column = 0;
};

struct JsonError {
  std::string message;  // without position, as command-argument errors show it
  JsonPos pos;
};

// The message, followed by " at line L column C" when the error has a position.
std::string error_text(const JsonError& error);

template <class T>
using JsonResult = std::expected<T, JsonError>;

enum class JsonKind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct JsonMember;

// One parsed value. Non-negative integers are Unsigned, negative ones Signed; an integer beyond the
// 64-bit ranges, a fraction, an exponent or "-0" makes a Float.
struct JsonNode {
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;
  std::int64_t signed_number = 0;
  double float_number = 0;
  std::string text;                  // String
  std::vector<JsonNode> elements;    // Array
  std::vector<JsonMember> members;   // Object, in text order, repeated keys kept
  JsonPos start;                     // just before the value
  JsonPos end;                       // just after the value
};

struct JsonMember {
  std::string key;
  JsonPos key_end;  // after the key and the blanks before its colon
  JsonNode value;
};

// Strict syntax, positions kept, repeated keys kept.
JsonResult<JsonNode> parse_json_node(std::string_view text);
// The same syntax as a plain value: a repeated key keeps its last value, keys in byte order.
JsonResult<nlohmann::json> parse_json_value(std::string_view text);
// A message from the page: the same, except that a UTF-16 surrogate escape without its
// partner ("\ud800" alone) reads as U+FFFD, as a browser's own UTF-8 encoder turns a
// lone surrogate. A page string can hold one (a broken paste), and refusing the whole
// message would leave its caller without an answer. When the text does not read whole
// and `read_before_fault` is given, it receives the top-level object's members read whole
// before the fault (an object; empty when there were none), so that a call whose "args"
// cannot be read ("id", "cmd" and "args" come in that order) can still be answered.
JsonResult<nlohmann::json> parse_page_message(std::string_view text, nlohmann::json* read_before_fault = nullptr);

// Conversions between the two trees; node_from_value gives no positions, value_from_node keeps the
// last of repeated keys.
JsonNode node_from_value(const nlohmann::json& value);
nlohmann::json value_from_node(const JsonNode& node);

// The last member named `key`, or null when there is none or `object` is not an object.
const JsonNode* find_member(const JsonNode& object, std::string_view key);

// "invalid type: {found}, expected {expected}" / "invalid value: ..." at the position the rules
// above give, for readers of values that the overloads below do not cover.
JsonError invalid_type(const JsonNode& found, std::string_view expected);
JsonError invalid_value(const JsonNode& found, std::string_view expected);

// Typed reading into an existing variable; on failure `out` may be partly written.
// Expected names: "a string", "a boolean", "u64", "u32", "i64", "f64" (integers accepted),
// "a sequence", "a map"; null reads as none for std::optional.
JsonResult<void> read_into(const JsonNode& node, std::string& out);
JsonResult<void> read_into(const JsonNode& node, bool& out);
JsonResult<void> read_into(const JsonNode& node, std::uint64_t& out);
JsonResult<void> read_into(const JsonNode& node, std::uint32_t& out);
JsonResult<void> read_into(const JsonNode& node, std::int64_t& out);
JsonResult<void> read_into(const JsonNode& node, double& out);
template <class T>
JsonResult<void> read_into(const JsonNode& node, std::optional<T>& out);
template <class T>
JsonResult<void> read_into(const JsonNode& node, std::vector<T>& out);
// A repeated key keeps its last value.
template <class T>
JsonResult<void> read_into(const JsonNode& node, std::map<std::string, T>& out);

// A record: an object whose known keys are read in text order (unknown keys skipped, a known key
// twice refused), or an array of the fields in order. `Required` fields must be present in both
// forms; `Optional` ones may be absent from an object but not from the array form; `Defaulted` ones
// may be absent from both and keep what the caller put in the record beforehand.
enum class JsonPresence : std::uint8_t { Required, Optional, Defaulted };

struct JsonField {
  std::string_view key;
  JsonPresence presence = JsonPresence::Required;
};

// `read_field(i, value)` reads the value of fields[i]. `name` is the record's name ("Settings"),
// used in "expected struct Settings" and "struct Settings with 24 elements". A reader looks like:
//
//   JsonResult<void> read_into(const JsonNode& node, SavedTrackCheck& out) {
//     static constexpr JsonField kFields[] = {{"written_seconds"}, {"sound_detected"}, ...};
//     return read_struct(node, "SavedTrackCheck", kFields, [&](std::size_t i, const JsonNode& v) {
//       switch (i) { case 0: return read_into(v, out.written_seconds); ... }
//     });
//   }
//
// and then read_json_text<SavedTrackCheck>(text), read_as<T>(node), or std::vector<T> and
// std::optional<T> members all find it.
using JsonFieldReader = std::function<JsonResult<void>(std::size_t index, const JsonNode& value)>;
JsonResult<void> read_struct(const JsonNode& node, std::string_view name, std::span<const JsonField> fields,
                             const JsonFieldReader& read_field);

// `out` starts as the given value (the record's defaults) and is returned once read.
template <class T>
JsonResult<T> read_as(const JsonNode& node, T out = T{}) {
  if (auto read = read_into(node, out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

// Whole text to record, the error rendered with its position.
template <class T>
std::expected<T, std::string> read_json_text(std::string_view text, T out = T{}) {
  auto node = parse_json_node(text);
  if (!node) return std::unexpected(error_text(node.error()));
  auto read = read_as(*node, std::move(out));
  if (!read) return std::unexpected(error_text(read.error()));
  return std::move(*read);
}

template <class T>
JsonResult<void> read_into(const JsonNode& node, std::optional<T>& out) {
  if (node.kind == JsonKind::Null) {
    out.reset();
    return {};
  }
  T item{};
  if (auto read = read_into(node, item); !read) return read;
  out = std::move(item);
  return {};
}

template <class T>
JsonResult<void> read_into(const JsonNode& node, std::vector<T>& out) {
  if (node.kind != JsonKind::Array) return std::unexpected(invalid_type(node, "a sequence"));
  out.clear();
  out.reserve(node.elements.size());
  for (const JsonNode& element : node.elements) {
    T item{};
    if (auto read = read_into(element, item); !read) return read;
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
JsonResult<void> read_into(const JsonNode& node, std::map<std::string, T>& out) {
  if (node.kind != JsonKind::Object) return std::unexpected(invalid_type(node, "a map"));
  out.clear();
  for (const JsonMember& member : node.members) {
    T item{};
    if (auto read = read_into(member.value, item); !read) return read;
    out.insert_or_assign(member.key, std::move(item));
  }
  return {};
}

}  // namespace tovalmie
