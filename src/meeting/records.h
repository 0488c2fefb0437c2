// The meeting records and the library's read queries.
//
// `Meeting` is one row of `meetings`, its 20 fields in column order; `TranscriptSegment`
// one row of `transcript_segments` without its ids. Queries name their columns
// explicitly: a migrated file has its later columns at the end, so positions from
// SELECT * would not match the fields.
//
// Column reading rules of every reader here: a text field needs a TEXT value (NULL or
// another type fails the row); an optional text reads NULL as absent, else needs TEXT;
// a float takes REAL or INTEGER; an integer only INTEGER. The JSON columns of a meeting
// are read leniently (`meeting_from_row`): a damaged list or map reads as empty and
// never hides the meeting.
//
// Threads and locks: every function here takes the library connection and must be
// called with the library lock held (core/state.h); none takes a lock itself.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "util/time.h"

namespace tovalmie {

// Meeting statuses, as stored and as the page receives them. The SQL text of the library
// spells them out as literals.
inline constexpr std::string_view kMeetingRecording = "recording";
inline constexpr std::string_view kMeetingProcessing = "processing";
inline constexpr std::string_view kMeetingRecorded = "recorded";
inline constexpr std::string_view kMeetingInterrupted = "interrupted";
inline constexpr std::string_view kMeetingReady = "ready";

struct Meeting {
  std::string id;
  std::string title;
  std::string status;  // "recording", "processing", "recorded", "interrupted", "ready"
  std::string started_at;
  std::optional<std::string> ended_at;
  double duration_seconds = 0.0;
  std::string microphone_path;
  std::string system_audio_path;
  std::optional<std::string> mixed_audio_path;
  std::string transcript;
  std::string summary;
  std::vector<std::string> action_items;
  // Note key ("summary_prompt", "action_items_prompt", "meeting_title" or a custom
  // prompt's id) to text.
  std::map<std::string, std::string> local_notes;
  std::optional<std::string> processing_error;
  std::string created_at;
  std::optional<std::string> template_id;
  std::optional<std::string> transcription_model;
  std::optional<std::string> language;
  bool auto_summary = false;
  std::vector<double> highlights;  // seconds into the recording, in the order added

  bool operator==(const Meeting&) const = default;
};

struct TranscriptSegment {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::string text;
  std::optional<std::string> speaker;  // none = unknown; "You" = the microphone side

  bool operator==(const TranscriptSegment&) const = default;
};

inline constexpr std::size_t kMeetingTitleMaxChars = 160;

// The title to store, for a new recording, an import and a rename alike: trimmed of
// Unicode white space and cut to its first 160 characters (not trimmed again); a blank
// one becomes "Meeting · {weekday}, {HH:MM}" in local time at `now`. Any thread, no lock.
std::string meeting_title_or_default(std::string_view title, UtcTime now = now_utc());

// One match of the replace-all search: the segment's row id and its text.
struct SegmentMatch {
  std::int64_t id = 0;
  std::string text;
};

// A meeting left in "recording" by an unexpected stop.
struct RecordingRow {
  std::string id;
  std::string microphone_path;
  std::string system_audio_path;
};

// A meeting left in "processing" by an unexpected stop.
struct ProcessingRow {
  std::string id;
  std::optional<std::string> mixed_audio_path;
  std::string microphone_path;
};

// The 20 columns of `meetings` in field order, for every query that builds a Meeting.
inline constexpr std::string_view kMeetingColumns =
    "id, title, status, started_at, ended_at, duration_seconds, microphone_path, system_audio_path, "
    "mixed_audio_path, transcript, summary, action_items, local_notes, processing_error, created_at, "
    "template_id, transcription_model, language, auto_summary, highlights";

// The start-up repair's queries, read by `collect_recording_rows` and
// `collect_processing_rows`.
inline constexpr std::string_view kRecordingRowsSql =
    "SELECT id, microphone_path, system_audio_path FROM meetings WHERE status = 'recording'";
inline constexpr std::string_view kProcessingRowsSql =
    "SELECT id, mixed_audio_path, microphone_path FROM meetings WHERE status = 'processing'";

// The current row of a statement that selected `kMeetingColumns` to a Meeting. Fails on
// a column that breaks the reading rules, except action_items, local_notes, highlights
// (damaged JSON reads empty) and auto_summary (not an integer reads false).
DbResult<Meeting> meeting_from_row(const Statement& row);

// The meeting with that id; none when missing, unreadable, or on any database error.
std::optional<Meeting> query_meeting(Connection& db, std::string_view meeting_id);

// Every meeting, newest `started_at` first. Never fails: a broken statement is logged
// and gives what was read so far (nothing when it could not start); rows that cannot
// be read are left out.
std::vector<Meeting> query_all_meetings(Connection& db);

// The meeting's segments by start time, equal starts in insertion order; empty for an
// unknown meeting. Unreadable rows are left out. Error: "Failed to load transcript
// segments: {}".
std::expected<std::vector<TranscriptSegment>, std::string> query_transcript_segments(Connection& db,
                                                                                    std::string_view meeting_id);

// Row readers. Each steps `statement` (bound and not yet stepped) to the end; a failing
// step is returned as the error.
// start_seconds, end_seconds, text, speaker per row; unreadable rows skipped.
DbResult<std::vector<TranscriptSegment>> collect_segment_rows(Statement& statement);
// The text column of each row; the first unreadable row is the error.
DbResult<std::vector<std::string>> collect_segment_texts(Statement& statement);
// id and text per row; the first unreadable row is the error.
DbResult<std::vector<SegmentMatch>> collect_segment_matches(Statement& statement);
// Rows of `kRecordingRowsSql`; unreadable rows skipped.
DbResult<std::vector<RecordingRow>> collect_recording_rows(Statement& statement);
// Rows of `kProcessingRowsSql`; unreadable rows skipped.
DbResult<std::vector<ProcessingRow>> collect_processing_rows(Statement& statement);

// Sets the meeting's `transcript` to its segment texts by start time, joined by single
// blanks (empty texts included). Does not check that the meeting exists. Error:
// "Failed to rebuild transcript: {}". Called inside the caller's transaction.
std::expected<void, std::string> rebuild_transcript_text(Connection& db, std::string_view meeting_id);

// "Failed to save transcript: {}" (a transcript edit's commit failed).
std::string map_transcript_save_error(const DbError& error);
// "Failed to replace transcript text: {}" (one segment's update in a replace-all failed).
std::string map_transcript_replace_error(const DbError& error);

}  // namespace tovalmie
