// Background-job rows and recording receipts.
//
// A meeting has at most one `processing_jobs` row per kind, id "{meeting id}:{kind}".
// Job rows are bookkeeping: writing one never fails the operation that writes it.
//
// Transcription job status, and who moves it:
//   (no row) or any -> "running"   stop of a recording; `mark_meeting_processing`
//   "running" -> "completed" | "failed" | "cancelled"   end of processing
//   "queued" | "running" -> "interrupted"   start-up, for jobs a crash left behind
// A job is active while "queued" or "running"; nothing in this version writes "queued".
//
// A `RecordingCheck` receipt is stored as compact JSON in `recording_checks`, one per
// meeting, replaced by a later stop of the same meeting. Its reader is strict and
// accepts the object form and the array form.
//
// Threads and locks: the functions taking a connection need the library lock
// (core/state.h); the JSON functions are pure and may run anywhere.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "meeting/records.h"
#include "util/json.h"

namespace tovalmie {

// Job statuses, as stored and as the page receives them.
inline constexpr std::string_view kJobQueued = "queued";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobCompleted = "completed";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobCancelled = "cancelled";
inline constexpr std::string_view kJobInterrupted = "interrupted";

struct ProcessingJob {
  std::string id;          // meeting id, ":" and kind
  std::string meeting_id;
  std::string kind;        // "transcription" or "speakers"
  std::string status;      // "queued", "running", "completed", "failed", "cancelled", "interrupted"
  std::optional<std::string> error;
  std::string created_at;  // first write of this id
  std::string updated_at;  // last write

  bool operator==(const ProcessingJob&) const = default;
};

// The receipt of one recorded track.
struct SavedTrackCheck {
  double written_seconds = 0.0;
  bool sound_detected = false;
  bool finalized = false;
  bool had_errors = false;

  bool operator==(const SavedTrackCheck&) const = default;
};

// None for a track the recording did not have.
struct RecordingCheck {
  std::optional<SavedTrackCheck> microphone;
  std::optional<SavedTrackCheck> system;

  bool operator==(const RecordingCheck&) const = default;
};

inline constexpr std::string_view kTranscriptionJob = "transcription";
inline constexpr std::string_view kSpeakersJob = "speakers";
inline constexpr std::string_view kMeetingNotFound = "Meeting not found";

// Inserts or updates the job row "{meeting_id}:{kind}" with the current time. A second
// write keeps `created_at`, `meeting_id` and `kind` and replaces status, error (also
// with none) and `updated_at`. Every failure is dropped.
void upsert_processing_job(Connection& db, std::string_view meeting_id, std::string_view kind,
                           std::string_view status, const std::optional<std::string>& error);

// Sets the meeting to "processing" with no error, marks its transcription job
// "running", and reads it back. Errors: "Failed to queue transcription: {}",
// "Meeting not found".
std::expected<Meeting, std::string> mark_meeting_processing(Connection& db, std::string_view meeting_id);

// Sets `auto_summary` to 1 and reads the meeting back. Errors: the database's text,
// "Meeting not found".
std::expected<Meeting, std::string> set_meeting_auto_summary(Connection& db, std::string_view meeting_id);

// Whether the meeting has a "queued" or "running" job. Error: "Could not check
// background jobs: {}".
std::expected<bool, std::string> meeting_has_active_jobs(Connection& db, std::string_view meeting_id);

// The 30 most recently written jobs, newest `updated_at` first. Never fails: a broken
// statement gives an empty list; unreadable rows are left out.
std::vector<ProcessingJob> query_recent_jobs(Connection& db);
// Its row reader: the seven columns per row, unreadable rows skipped.
DbResult<std::vector<ProcessingJob>> collect_job_rows(Statement& statement);

// Compact JSON: an array of objects keyed id, meeting_id, kind, status, error,
// created_at, updated_at; "[]" for none.
std::string serialize_processing_jobs(const std::vector<ProcessingJob>& jobs);

void write_json(JsonWriter& writer, const ProcessingJob& job);
void write_json(JsonWriter& writer, const SavedTrackCheck& check);
void write_json(JsonWriter& writer, const RecordingCheck& check);

// {"microphone":...,"system":...}, each a track object or null.
std::string serialize_recording_check(const RecordingCheck& check);
// One track's value: null when absent, else written_seconds, sound_detected,
// finalized, had_errors.
void serialize_saved_track_check(JsonWriter& writer, const std::optional<SavedTrackCheck>& check);

// Strict reader of a stored receipt; the error is the JSON reader's text with its
// position ("missing field `had_errors` at line 1 column 72").
std::expected<RecordingCheck, std::string> recording_check_from_json(std::string_view text);
// One track value: null, an object with all four keys, or an array of the four values.
JsonResult<std::optional<SavedTrackCheck>> track_check_from_json(const JsonNode& node);

// The receipt stored for the meeting: none when it has no row (imported or repaired
// meetings) or a NULL receipt. Errors: the database's text, or the reader's text for a
// receipt that does not parse.
std::expected<std::optional<RecordingCheck>, std::string> query_recording_check(Connection& db,
                                                                                std::string_view meeting_id);

// Found by the strict reader for the two records.
JsonResult<void> read_into(const JsonNode& node, SavedTrackCheck& out);
JsonResult<void> read_into(const JsonNode& node, RecordingCheck& out);

}  // namespace tovalmie
