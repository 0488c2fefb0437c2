#include "meeting/meeting_list.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "meeting/records.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace tovalmie {

namespace {

constexpr std::size_t kNotFound = std::string_view::npos;

// Columns of `kMeetingColumns` by their reading rule.
constexpr int kTextColumns[] = {0, 1, 2, 3, 6, 7, 9, 10, 14};
constexpr int kOptionalTextColumns[] = {4, 8, 13, 15, 16, 17};
constexpr int kDurationColumn = 5;
constexpr int kAutoSummaryColumn = 18;
constexpr int kMeetingColumnCount = 20;

// Whether the row passes the rules `meeting_from_row` applies.
bool readable(const Statement& row) {
  for (int column : kTextColumns)
    if (row.column_type(column) != SQLITE_TEXT) return false;
  for (int column : kOptionalTextColumns) {
    const int type = row.column_type(column);
    if (type != SQLITE_TEXT && type != SQLITE_NULL) return false;
  }
  const int duration = row.column_type(kDurationColumn);
  return duration == SQLITE_FLOAT || duration == SQLITE_INTEGER;
}

// One string at `pos` exactly as the writer spells it; the position after it, or
// kNotFound. Its decoded bytes are appended to `decoded` when given.
std::size_t scan_written_string(std::string_view text, std::size_t pos, std::string* decoded) {
  if (pos >= text.size() || text[pos] != '"') return kNotFound;
  ++pos;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"') return pos + 1;
    if (c < 0x20) return kNotFound;
    if (c == '\\') {
      if (pos + 1 >= text.size()) return kNotFound;
      char out = 0;
      std::size_t length = 2;
      switch (text[pos + 1]) {
        case '"': out = '"'; break;
        case '\\': out = '\\'; break;
        case 'b': out = '\b'; break;
        case 'f': out = '\f'; break;
        case 'n': out = '\n'; break;
        case 'r': out = '\r'; break;
        case 't': out = '\t'; break;
        case 'u': {
          // The writer escapes only the other control characters, as \u00xx in lower case.
          if (pos + 6 > text.size() || text.substr(pos + 2, 2) != "00") return kNotFound;
          auto hex = [](char h) { return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1; };
          const int high = hex(text[pos + 4]), low = hex(text[pos + 5]);
          if (high < 0 || low < 0) return kNotFound;
          const int value = high * 16 + low;
          if (value >= 0x20 || value == '\b' || value == '\f' || value == '\n' || value == '\r' || value == '\t')
            return kNotFound;
          out = static_cast<char>(value);
          length = 6;
          break;
        }
        default: return kNotFound;
      }
      if (decoded) *decoded += out;
      pos += length;
      continue;
    }
    std::size_t length = 1;
    if (c >= 0x80) {
      const Utf8Unit unit = decode_utf8_at(text, pos);
      if (!unit.valid) return kNotFound;
      length = unit.length;
    }
    if (decoded) decoded->append(text.substr(pos, length));
    pos += length;
  }
  return kNotFound;
}

// One number at `pos` exactly as the writer spells that double; the position after it.
std::size_t scan_written_number(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
                               text[end] == '.' || text[end] == 'e'))
    ++end;
  const std::string_view slice = text.substr(pos, end - pos);
  double number = 0;
  const auto [ptr, ec] = std::from_chars(slice.data(), slice.data() + slice.size(), number);
  if (ec != std::errc() || ptr != slice.data() + slice.size()) return kNotFound;
  JsonWriter written;
  written.value(number);
  return written.text() == slice ? end : kNotFound;
}

// A whole "[...]" or "{...}" whose elements `element` scans (returning the position
// after it or kNotFound), separated by single commas, nothing around.
template <typename Element>
bool scan_written_container(std::string_view text, char open, char close, Element element) {
  if (text.size() < 2 || text.front() != open) return false;
  std::size_t pos = 1;
  if (text[pos] == close) return pos + 1 == text.size();
  for (;;) {
    pos = element(pos);
    if (pos == kNotFound || pos >= text.size()) return false;
    if (text[pos] == close) return pos + 1 == text.size();
    if (text[pos] != ',') return false;
    ++pos;
  }
}

bool is_written_string_list(std::string_view text) {
  return scan_written_container(text, '[', ']',
                                [&](std::size_t pos) { return scan_written_string(text, pos, nullptr); });
}

bool is_written_number_list(std::string_view text) {
  return scan_written_container(text, '[', ']', [&](std::size_t pos) { return scan_written_number(text, pos); });
}

// A map is written with its keys in ascending byte order, each once.
bool is_written_note_map(std::string_view text) {
  std::string previous, key;
  bool first = true;
  return scan_written_container(text, '{', '}', [&](std::size_t pos) {
    key.clear();
    pos = scan_written_string(text, pos, &key);
    if (pos == kNotFound || (!first && key <= previous)) return kNotFound;
    first = false;
    std::swap(previous, key);
    if (pos >= text.size() || text[pos] != ':') return kNotFound;
    return scan_written_string(text, pos + 1, nullptr);
  });
}

// The packed rows: per row, its columns in the order of kMeetingColumns, each text as
// its length (kNull for SQL NULL) and its bytes, the duration as a double and the
// summary flag as one byte, all in the machine's own byte order.
constexpr std::uint32_t kNull = 0xFFFFFFFF;

template <typename T>
void pack(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void pack_text(std::string& out, std::optional<std::string_view> text) {
  if (!text) return pack(out, kNull);
  pack(out, static_cast<std::uint32_t>(text->size()));
  out.append(*text);
}

// Reads the packed rows back in the order they were packed.
struct Unpacker {
  std::string_view bytes;

  template <typename T>
  T next() {
    T value;
    std::memcpy(&value, bytes.data(), sizeof value);
    bytes.remove_prefix(sizeof value);
    return value;
  }
  std::optional<std::string_view> text() {
    const auto size = next<std::uint32_t>();
    if (size == kNull) return std::nullopt;
    const std::string_view text = bytes.substr(0, size);
    bytes.remove_prefix(size);
    return text;
  }
};

void pack_meeting_row(std::string& out, const Statement& row) {
  for (int index = 0; index < kMeetingColumnCount; ++index) {
    if (index == kDurationColumn) pack(out, *row.column_double(index));
    else if (index == kAutoSummaryColumn) pack(out, static_cast<char>(row.column_int64(index).value_or(0) != 0));
    else pack_text(out, row.column_text_view(index));
  }
}

// The stored JSON column under `key`: copied when already in written form, else read
// leniently and written, as the records' path does.
template <typename T>
void write_json_column(JsonWriter& writer, std::string_view key, std::optional<std::string_view> text,
                       bool (*is_written)(std::string_view)) {
  writer.key(key);
  if (text && is_written(*text)) {
    writer.raw_value(*text);
    return;
  }
  T value{};
  if (text) {
    if (auto node = parse_json_node(*text); !node || !read_into(*node, value)) value = T{};
  }
  writer.value(value);
}

void write_meeting_row(JsonWriter& writer, Unpacker& row) {
  const auto text = [&](std::string_view key) {
    writer.key(key);
    writer.value(*row.text());
  };
  const auto optional_text = [&](std::string_view key) {
    writer.key(key);
    if (auto value = row.text()) writer.value(*value);
    else writer.null();
  };
  writer.begin_object();
  text("id");
  text("title");
  text("status");
  text("started_at");
  optional_text("ended_at");
  writer.field("duration_seconds", row.next<double>());
  text("microphone_path");
  text("system_audio_path");
  optional_text("mixed_audio_path");
  text("transcript");
  text("summary");
  write_json_column<std::vector<std::string>>(writer, "action_items", row.text(), is_written_string_list);
  write_json_column<std::map<std::string, std::string>>(writer, "local_notes", row.text(), is_written_note_map);
  optional_text("processing_error");
  text("created_at");
  optional_text("template_id");
  optional_text("transcription_model");
  optional_text("language");
  writer.field("auto_summary", row.next<char>() != 0);
  write_json_column<std::vector<double>>(writer, "highlights", row.text(), is_written_number_list);
  writer.end_object();
}

// The sizes of the last list's packed rows and JSON: the next list is about as large,
// so its buffers are made once (with room to grow) instead of doubling through the
// copies.
std::atomic<std::size_t> last_rows_bytes{0};
std::atomic<std::size_t> last_list_bytes{0};

// The first list of the process has no list before it to go by: room for the whole
// library file (the meetings are a part of it), so that the text is never copied
// while it grows. Room never written takes no memory; the cap keeps the request
// within what the system grants.
constexpr std::size_t kMaxFirstListRoom = std::size_t{1} << 30;

std::size_t first_list_room(Connection& db) {
  auto pages = db.prepare("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
  if (!pages || !pages->step().value_or(false)) return 0;
  return std::min(static_cast<std::size_t>(std::max<std::int64_t>(pages->column_int64(0).value_or(0), 0)),
                  kMaxFirstListRoom);
}

// The packed rows' memory, kept for the next list apart from the JSON's (which the
// bridge gives back once the page has it): both lists of a large library are then
// written into pages already there, and the lock is never held through page faults.
std::mutex spare_rows_mutex;
std::string spare_rows;

std::string take_spare_rows(Connection& db) {
  std::string rows;
  {
    std::lock_guard lock(spare_rows_mutex);
    rows = std::exchange(spare_rows, std::string());
  }
  rows.clear();
  const std::size_t last = last_rows_bytes.load(std::memory_order_relaxed);
  const std::size_t room = last > 0 ? last + last / 8 : first_list_room(db);
  if (rows.capacity() < room) rows = take_spare_storage(room);
  return rows;
}

void give_back_rows(std::string&& rows) {
  std::string dropped;  // freed outside the lock
  std::lock_guard lock(spare_rows_mutex);
  if (rows.capacity() > spare_rows.capacity()) dropped = std::exchange(spare_rows, std::move(rows));
  else dropped = std::move(rows);
}

// What a row's JSON adds to its packed text: keys, quotes, commas, the two numbers.
constexpr std::size_t kRowKeysBytes = 512;

std::function<void()> writing_hook;

}  // namespace

MeetingListRows read_meeting_list(Connection& db) {
  static const std::string sql = fmt::format("SELECT {} FROM meetings ORDER BY started_at DESC", kMeetingColumns);
  MeetingListRows list;
  auto statement = db.prepare(sql);
  if (!statement) {
    log_error(kLogMeeting, "Failed to prepare meeting list: {}", statement.error().message);
    return list;
  }
  list.packed = take_spare_rows(db);
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) {
      // Whatever was read is still shown; the log says the list is short.
      log_error(kLogMeeting, "Failed to load meetings: {}", stepped.error().message);
      break;
    }
    if (!*stepped) break;
    if (!readable(*statement)) continue;
    pack_meeting_row(list.packed, *statement);
    ++list.count;
  }
  last_rows_bytes.store(list.packed.size(), std::memory_order_relaxed);
  return list;
}

std::string write_meeting_list(MeetingListRows list) {
  if (writing_hook) writing_hook();
  JsonWriter writer;
  // The memory of the list before, once its reader gave it back: the same pages, no
  // page faults. The first list has its rows' size to go by: their text, room for
  // escapes and, for each row, its keys and quotes.
  const std::size_t last = last_list_bytes.load(std::memory_order_relaxed);
  const std::size_t text = list.packed.size();
  writer.use_storage(take_spare_storage(last > 0 ? last + last / 8 : text + text / 8 + list.count * kRowKeysBytes));
  writer.begin_array();
  Unpacker rows{list.packed};
  for (std::size_t i = 0; i < list.count; ++i) write_meeting_row(writer, rows);
  writer.end_array();
  last_list_bytes.store(writer.text().size(), std::memory_order_relaxed);
  give_back_rows(std::move(list.packed));
  return writer.take();
}

std::string meeting_list_json(Connection& db) { return write_meeting_list(read_meeting_list(db)); }

void set_list_writing_hook_for_testing(std::function<void()> hook) { writing_hook = std::move(hook); }

}  // namespace tovalmie
