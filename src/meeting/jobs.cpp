/*
 * Keeps the `processing_jobs` rows and converts jobs and recording receipts to and from JSON.
 * Writers change a row first and then read the meeting back, so callers get the stored state and
 * learn of an unknown id from that read. A stored receipt goes the other way:
 * `query_recording_check` fetches the text, `recording_check_from_json` parses it, and the two
 * `read_into` overloads fill the records field by field. Nothing is kept between calls apart from
 * what the connection stores.
 */
#include "meeting/jobs.h"

#include <fmt/format.h>

#include "util/time.h"

namespace tovalmie {

namespace {

// The one bound time ?6 fills both timestamps on insert. The conflict branch leaves `created_at`
// out, so from then on only `updated_at` advances.
constexpr std::string_view kUpsertJobSql =
    "INSERT INTO processing_jobs (id, meeting_id, kind, status, error, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) "
    "ON CONFLICT(id) DO UPDATE SET status=excluded.status,error=excluded.error,updated_at=excluded.updated_at";

// `updated_at` is text, so "newest first" is a string comparison: it holds only while every writer
// stores times in the same format and zone, as `upsert_processing_job` does through
// `format_rfc3339(now_utc())`.
constexpr std::string_view kRecentJobsSql =
    "SELECT id, meeting_id, kind, status, error, created_at, updated_at FROM processing_jobs "
    "ORDER BY updated_at DESC LIMIT 30";

// The two literals repeat `kJobRunning` and `kJobQueued`; a renamed status has to change here too,
// or active jobs go unseen.
constexpr std::string_view kActiveJobsSql =
    "SELECT EXISTS(SELECT 1 FROM processing_jobs WHERE meeting_id = ?1 AND status IN ('running', 'queued'))";

constexpr std::string_view kRecordingCheckSql = "SELECT receipt FROM recording_checks WHERE meeting_id = ?1";

// An UPDATE that matches no row still succeeds in SQLite, so this read is where an unknown meeting
// id comes to light.
std::expected<Meeting, std::string> read_back(Connection& db, std::string_view meeting_id) {
  if (auto meeting = query_meeting(db, meeting_id)) return std::move(*meeting);
  return std::unexpected(std::string(kMeetingNotFound));
}

// Columns are read by position, so the numbers must follow the SELECT list of `kRecentJobsSql`, as
// must any other statement passed to `collect_job_rows`. Only `error` may be NULL in the schema,
// hence the one optional read.
DbResult<ProcessingJob> job_from_row(const Statement& row) {
  RowReader read{row};
  return read.finish(ProcessingJob{
      .id = read.text(0),
      .meeting_id = read.text(1),
      .kind = read.text(2),
      .status = read.text(3),
      .error = read.optional_text(4),
      .created_at = read.text(5),
      .updated_at = read.text(6),
  });
}

}  // namespace

void upsert_processing_job(Connection& db, std::string_view meeting_id, std::string_view kind,
                           std::string_view status, const std::optional<std::string>& error) {
  // Meeting "m1" with kind "speakers" gives "m1:speakers": a second write of that pair hits the
  // primary key and updates, while "m1:transcription" stays a row of its own.
  const std::string id = fmt::format("{}:{}", meeting_id, kind);
  const std::string now = format_rfc3339(now_utc());
  // Job rows are bookkeeping: a failure here (an unknown meeting's foreign key, a
  // full disk) must not fail the recording or processing that writes them.
  (void)run_statement(db, kUpsertJobSql, id, meeting_id, kind, status, error, now);
}

std::expected<Meeting, std::string> mark_meeting_processing(Connection& db, std::string_view meeting_id) {
  auto updated =
      run_statement(db, "UPDATE meetings SET status = 'processing', processing_error = NULL WHERE id = ?1", meeting_id);
  if (!updated) return std::unexpected(fmt::format("Failed to queue transcription: {}", updated.error().message));
  // Runs only once the meeting row is updated, so a failed update leaves no job marked as running.
  // Its own failure is not seen here: the meeting is still returned as processing.
  upsert_processing_job(db, meeting_id, kTranscriptionJob, kJobRunning, std::nullopt);
  return read_back(db, meeting_id);
}

std::expected<Meeting, std::string> set_meeting_auto_summary(Connection& db, std::string_view meeting_id) {
  // Values bind by placeholder number, not by place in the text: ?1 is the id and ?2 the flag,
  // though ?2 comes first in the SQL.
  auto updated = run_statement(db, "UPDATE meetings SET auto_summary=?2 WHERE id=?1", meeting_id, 1);
  if (!updated) return std::unexpected(std::move(updated.error().message));
  return read_back(db, meeting_id);
}

std::expected<bool, std::string> meeting_has_active_jobs(Connection& db, std::string_view meeting_id) {
  auto fail = [](const DbError& error) {
    return std::unexpected(fmt::format("Could not check background jobs: {}", error.message));
  };
  auto statement = db.prepare(kActiveJobsSql);
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, meeting_id); !bound) return fail(bound.error());
  auto stepped = statement->step();
  if (!stepped) return fail(stepped.error());
  // SELECT EXISTS yields exactly one row, 0 or 1, even for an unknown meeting, so the step result
  // needs a check for failure but not for a missing row.
  auto exists = statement->column_int64(0);
  if (!exists) return fail(exists.error());
  return *exists != 0;
}

std::vector<ProcessingJob> query_recent_jobs(Connection& db) {
  auto statement = db.prepare(kRecentJobsSql);
  if (!statement) return {};
  // A failed read ends as an empty list as well, so callers cannot take an empty result as proof
  // that no jobs exist.
  return collect_job_rows(*statement).value_or(std::vector<ProcessingJob>{});
}

DbResult<std::vector<ProcessingJob>> collect_job_rows(Statement& statement) {
  return collect_rows<ProcessingJob>(statement, UnreadableRow::Skip, job_from_row);
}

std::string serialize_processing_jobs(const std::vector<ProcessingJob>& jobs) { return to_compact_json(jobs); }

void write_json(JsonWriter& writer, const ProcessingJob& job) {
  writer.begin_object();
  writer.field("id", job.id);
  writer.field("meeting_id", job.meeting_id);
  writer.field("kind", job.kind);
  writer.field("status", job.status);
  writer.field("error", job.error);
  writer.field("created_at", job.created_at);
  writer.field("updated_at", job.updated_at);
  writer.end_object();
}

void write_json(JsonWriter& writer, const SavedTrackCheck& check) {
  writer.begin_object();
  writer.field("written_seconds", check.written_seconds);
  writer.field("sound_detected", check.sound_detected);
  writer.field("finalized", check.finalized);
  writer.field("had_errors", check.had_errors);
  writer.end_object();
}

void write_json(JsonWriter& writer, const RecordingCheck& check) {
  writer.begin_object();
  // Both keys are written even when a track is absent, and each `key` call must be followed by
  // exactly one value to keep the object well formed.
  writer.key("microphone");
  serialize_saved_track_check(writer, check.microphone);
  writer.key("system");
  serialize_saved_track_check(writer, check.system);
  writer.end_object();
}

std::string serialize_recording_check(const RecordingCheck& check) { return to_compact_json(check); }

void serialize_saved_track_check(JsonWriter& writer, const std::optional<SavedTrackCheck>& check) {
  writer.value(check);
}

JsonResult<void> read_into(const JsonNode& node, SavedTrackCheck& out) {
  // The position in this table is the `index` the switch receives: "finalized" is 2, and
  // "had_errors" is 3, taken by `default`. Reordering the names or adding one means changing the
  // cases with it, or a value lands in the wrong member.
  static constexpr JsonField kFields[] = {
      {"written_seconds"}, {"sound_detected"}, {"finalized"}, {"had_errors"}};
  return read_struct(node, "SavedTrackCheck", kFields, [&](std::size_t index, const JsonNode& value) {
    switch (index) {
      case 0: return read_into(value, out.written_seconds);
      case 1: return read_into(value, out.sound_detected);
      case 2: return read_into(value, out.finalized);
      default: return read_into(value, out.had_errors);
    }
  });
}

JsonResult<void> read_into(const JsonNode& node, RecordingCheck& out) {
  // A missing track key means the recording had no such track.
  static constexpr JsonField kFields[] = {{"microphone", JsonPresence::Optional},
                                          {"system", JsonPresence::Optional}};
  // The return type is spelled out because the body returns both an `unexpected` and `{}`, from
  // which none can be deduced.
  return read_struct(node, "RecordingCheck", kFields, [&](std::size_t index, const JsonNode& value) -> JsonResult<void> {
    auto track = track_check_from_json(value);
    if (!track) return std::unexpected(std::move(track.error()));
    (index == 0 ? out.microphone : out.system) = std::move(*track);
    return {};
  });
}

JsonResult<std::optional<SavedTrackCheck>> track_check_from_json(const JsonNode& node) {
  std::optional<SavedTrackCheck> track;
  if (auto read = read_into(node, track); !read) return std::unexpected(std::move(read.error()));
  return track;
}

std::expected<RecordingCheck, std::string> recording_check_from_json(std::string_view text) {
  return read_json_text<RecordingCheck>(text);
}

std::expected<std::optional<RecordingCheck>, std::string> query_recording_check(Connection& db,
                                                                                std::string_view meeting_id) {
  auto statement = db.prepare(kRecordingCheckSql);
  if (!statement) return std::unexpected(std::move(statement.error().message));
  if (auto bound = statement->bind(1, meeting_id); !bound) return std::unexpected(std::move(bound.error().message));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error().message));
  // `nullopt` is a success value here, meaning no receipt; failures leave through `unexpected`, so
  // callers must test the outer result before the inner one.
  if (!*row) return std::nullopt;
  auto receipt = statement->column_optional_text(0);
  if (!receipt) return std::unexpected(std::move(receipt.error().message));
  if (!*receipt) return std::nullopt;
  auto check = recording_check_from_json(**receipt);
  if (!check) return std::unexpected(std::move(check.error()));
  return std::optional<RecordingCheck>(std::move(*check));
}

}  // namespace tovalmie
