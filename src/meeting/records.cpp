/*
 * Turns database rows into meeting records and writes a meeting's joined transcript back. The
 * queries prepare a statement, bind the meeting id where they need one, and pass each row to a
 * converter; the collect functions share collect_rows and differ in whether an unreadable row is
 * skipped or ends the read. Converters read by position, so each depends on the column order of
 * the SELECT that feeds it.
 */
#include "meeting/records.h"

#include <fmt/format.h>

#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace tovalmie {

namespace {

// Reads a stored JSON list or map. A column that is not text, or text that is not
// exactly the expected shape (trailing text, a wrong element), reads as empty: a
// damaged column must never hide its meeting.
template <typename T>
T lenient_json_column(const Statement& row, int index) {
  auto text = row.column_text(index);
  if (!text) return T{};
  auto node = parse_json_node(*text);
  if (!node) return T{};
  T out{};
  // Failure gives back a fresh T rather than `out`, so elements read before the wrong one cannot
  // pass for the whole list.
  if (!read_into(*node, out)) return T{};
  return out;
}

DbResult<TranscriptSegment> segment_from_row(const Statement& row) {
  RowReader read{row};
  return read.finish(TranscriptSegment{
      .start_seconds = read.real(0),
      .end_seconds = read.real(1),
      .text = read.text(2),
      .speaker = read.optional_text(3),
  });
}

// Equal starts keep insertion order: the segment index ends in the row id, so naming
// `id` last costs no sort.
constexpr std::string_view kSegmentRowsSql =
    "SELECT start_seconds, end_seconds, text, speaker FROM transcript_segments WHERE meeting_id = ?1 "
    "ORDER BY start_seconds, id";
// Same order as kSegmentRowsSql, so the stored transcript runs in the order in which the segments
// are listed.
constexpr std::string_view kSegmentTextsSql =
    "SELECT text FROM transcript_segments WHERE meeting_id = ?1 ORDER BY start_seconds, id";

}  // namespace

// Trimming comes before the cut, so leading blanks use up none of the 160 characters: ten blanks
// and 165 letters give the first 160 letters.
std::string meeting_title_or_default(std::string_view title, UtcTime now) {
  const std::string_view trimmed = trim(title);
  if (trimmed.empty()) return format_local(now, kMeetingTitlePattern);
  return std::string(cut_scalars(trimmed, kMeetingTitleMaxChars));
}

// The indexes 0 to 19 are places in kMeetingColumns. A column put in the middle there shifts every
// later index here, and since many are text, a wrong one could load without an error.
DbResult<Meeting> meeting_from_row(const Statement& row) {
  RowReader read{row};
  return read.finish(Meeting{
      .id = read.text(0),
      .title = read.text(1),
      .status = read.text(2),
      .started_at = read.text(3),
      .ended_at = read.optional_text(4),
      .duration_seconds = read.real(5),
      .microphone_path = read.text(6),
      .system_audio_path = read.text(7),
      .mixed_audio_path = read.optional_text(8),
      .transcript = read.text(9),
      .summary = read.text(10),
      .action_items = lenient_json_column<std::vector<std::string>>(row, 11),
      .local_notes = lenient_json_column<std::map<std::string, std::string>>(row, 12),
      .processing_error = read.optional_text(13),
      .created_at = read.text(14),
      .template_id = read.optional_text(15),
      .transcription_model = read.optional_text(16),
      .language = read.optional_text(17),
      // Anything but an integer reads as false rather than failing the row.
      .auto_summary = row.column_int64(18).value_or(0) != 0,
      .highlights = lenient_json_column<std::vector<double>>(row, 19),
  });
}

std::optional<Meeting> query_meeting(Connection& db, std::string_view meeting_id) {
  static const std::string sql = fmt::format("SELECT {} FROM meetings WHERE id = ?1", kMeetingColumns);
  auto statement = db.prepare(sql);
  if (!statement || !statement->bind(1, meeting_id)) return std::nullopt;
  auto stepped = statement->step();
  // Two separate outcomes: no value in `stepped` is a database error, while a false inside it
  // means that no row has this id.
  if (!stepped || !*stepped) return std::nullopt;
  auto meeting = meeting_from_row(*statement);
  if (!meeting) return std::nullopt;
  return std::move(*meeting);
}

// Retention finds the newest meetings by their place in this list, so a change of order changes
// whose audio is deleted.
std::vector<Meeting> query_all_meetings(Connection& db) {
  static const std::string sql = fmt::format("SELECT {} FROM meetings ORDER BY started_at DESC", kMeetingColumns);
  auto statement = db.prepare(sql);
  if (!statement) {
    log_error(kLogMeeting, "Failed to prepare meeting list: {}", statement.error().message);
    return {};
  }
  std::vector<Meeting> meetings;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) {
      // Whatever was read is still shown; the log says the list is short.
      log_error(kLogMeeting, "Failed to load meetings: {}", stepped.error().message);
      return meetings;
    }
    if (!*stepped) return meetings;
    // A row that fails to convert is dropped and the loop goes on, unlike a failed step, which
    // ends it.
    if (auto meeting = meeting_from_row(*statement)) meetings.push_back(std::move(*meeting));
  }
}

std::expected<std::vector<TranscriptSegment>, std::string> query_transcript_segments(Connection& db,
                                                                                    std::string_view meeting_id) {
  auto fail = [](const DbError& error) {
    return std::unexpected(fmt::format("Failed to load transcript segments: {}", error.message));
  };
  auto statement = db.prepare(kSegmentRowsSql);
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, meeting_id); !bound) return fail(bound.error());
  auto rows = collect_segment_rows(*statement);
  if (!rows) return fail(rows.error());
  return std::move(*rows);
}

DbResult<std::vector<TranscriptSegment>> collect_segment_rows(Statement& statement) {
  return collect_rows<TranscriptSegment>(statement, UnreadableRow::Skip, segment_from_row);
}

// Fails rather than skips because rebuild_transcript_text stores the joined result: a skipped
// segment would vanish from the transcript without an error.
DbResult<std::vector<std::string>> collect_segment_texts(Statement& statement) {
  return collect_rows<std::string>(statement, UnreadableRow::Fail,
                                   [](const Statement& row) { return row.column_text(0); });
}

DbResult<std::vector<SegmentMatch>> collect_segment_matches(Statement& statement) {
  return collect_rows<SegmentMatch>(statement, UnreadableRow::Fail, [](const Statement& row) {
    RowReader read{row};
    return read.finish(SegmentMatch{.id = read.integer(0), .text = read.text(1)});
  });
}

// Skips, so that one damaged meeting does not keep the start-up repair from the others.
DbResult<std::vector<RecordingRow>> collect_recording_rows(Statement& statement) {
  return collect_rows<RecordingRow>(statement, UnreadableRow::Skip, [](const Statement& row) {
    RowReader read{row};
    return read.finish(RecordingRow{
        .id = read.text(0), .microphone_path = read.text(1), .system_audio_path = read.text(2)});
  });
}

// Unlike in the recording rows, the microphone path comes last. The mixed path is read as optional
// because it can be NULL, which a plain text read would treat as an unreadable row.
DbResult<std::vector<ProcessingRow>> collect_processing_rows(Statement& statement) {
  return collect_rows<ProcessingRow>(statement, UnreadableRow::Skip, [](const Statement& row) {
    RowReader read{row};
    return read.finish(ProcessingRow{
        .id = read.text(0), .mixed_audio_path = read.optional_text(1), .microphone_path = read.text(2)});
  });
}

// All texts are read before the update, so a failed read leaves the stored transcript as it was. A
// meeting without segments gets an empty transcript.
std::expected<void, std::string> rebuild_transcript_text(Connection& db, std::string_view meeting_id) {
  auto fail = [](const DbError& error) {
    return std::unexpected(fmt::format("Failed to rebuild transcript: {}", error.message));
  };
  auto select = db.prepare(kSegmentTextsSql);
  if (!select) return fail(select.error());
  if (auto bound = select->bind(1, meeting_id); !bound) return fail(bound.error());
  auto texts = collect_segment_texts(*select);
  if (!texts) return fail(texts.error());

  std::string transcript;
  for (std::size_t i = 0; i < texts->size(); ++i) {
    // The blank goes before every text but the first, even next to an empty one: "Hi", "" and
    // "you" are joined with two blanks.
    if (i > 0) transcript += ' ';
    transcript += (*texts)[i];
  }
  auto updated = run_statement(db, "UPDATE meetings SET transcript = ?2 WHERE id = ?1", meeting_id, transcript);
  if (!updated) return fail(updated.error());
  return {};
}

std::string map_transcript_save_error(const DbError& error) {
  return fmt::format("Failed to save transcript: {}", error.message);
}

std::string map_transcript_replace_error(const DbError& error) {
  return fmt::format("Failed to replace transcript text: {}", error.message);
}

}  // namespace tovalmie
