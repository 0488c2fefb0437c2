/*
 * Applies user edits to stored meetings through fixed SQL, holding the library lock from the first
 * query to the answer. Both transcript edits check their arguments, open a transaction, write and
 * commit; a return in between is undone by the transaction guard. They then share one ending that
 * rewrites the text files and reads the segments back. The preference edit is a single UPDATE
 * followed by a read of the meeting. Refusals are the header's fixed messages, and most database
 * errors get a prefix saying which step failed.
 */
#include "meeting/edits.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "meeting/jobs.h"
#include "meeting/text_files.h"
#include "model_manager/catalog.h"
#include "util/text.h"

namespace tovalmie {

namespace {

constexpr std::string_view kCountSpeakerSql =
    "SELECT COUNT(*) FROM transcript_segments WHERE meeting_id = ?1 AND speaker = ?2 COLLATE NOCASE";
// ?3 leaves out the speaker being renamed, so a change of case alone, "alice" to "Alice", counts 0
// and is not taken for a clash.
constexpr std::string_view kCountOtherSpeakerSql =
    "SELECT COUNT(*) FROM transcript_segments WHERE meeting_id = ?1 AND speaker = ?2 COLLATE NOCASE "
    "AND speaker <> ?3 COLLATE NOCASE";
// Segments already carrying the new name in another case take its exact spelling too.
constexpr std::string_view kRenameSpeakerSql =
    "UPDATE transcript_segments SET speaker = ?2 WHERE meeting_id = ?1 "
    "AND (speaker = ?3 COLLATE NOCASE OR speaker = ?2 COLLATE NOCASE)";
// The old text in the condition detects a stale page: the row matches only while it still holds
// what the user saw. The start time is compared exactly, so callers must pass the stored double
// unrounded.
constexpr std::string_view kUpdateSegmentSql =
    "UPDATE transcript_segments SET text = ?4 WHERE meeting_id = ?1 AND start_seconds = ?2 AND text = ?3";
constexpr std::string_view kUpdateSegmentAndSpeakerSql =
    "UPDATE transcript_segments SET text = ?4, speaker = ?5 WHERE meeting_id = ?1 AND start_seconds = ?2 AND text = ?3";
// All three choices are overwritten on each call, so a caller changing one must pass the current
// values of the others.
constexpr std::string_view kUpdatePreferencesSql =
    "UPDATE meetings SET template_id = ?2, transcription_model = ?3, language = ?4, auto_summary = 0 WHERE id = ?1";

constexpr std::array<std::string_view, 2> kAcceptedModels = {kMediumModelId, kQualityModelId};

using SegmentsResult = std::expected<std::vector<TranscriptSegment>, std::string>;

// Returns a bare unexpected, so functions with different success types can share it.
std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// Reads column 0 of the first row only. A COUNT query yields one row even when nothing matches;
// the 0 for a missing row covers other queries.
template <typename... Values>
DbResult<std::int64_t> query_count(Connection& db, std::string_view sql, const Values&... values) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(std::move(bound.error()));
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  if (!*stepped) return 0;
  return statement->column_int64(0);
}

// Malformed bytes are stepped over and do not count as control characters. The loop ends only if
// the decoder reports a length of at least 1 for them too.
bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit unit = decode_utf8_at(text, pos);
    if (unit.valid && is_control(unit.value)) return true;
    pos += unit.length;
  }
  return false;
}

// The end of a successful transcript edit: the files follow the library, the page gets
// the segments as stored now.
SegmentsResult finish_transcript_edit(Connection& db, std::string_view meeting_id) {
  // Must run after the commit, so that the files never show changes a rollback could still undo.
  write_meeting_text_files(db, meeting_id);
  return query_transcript_segments(db, meeting_id);
}

}  // namespace

std::string map_speaker_check_error(const DbError& error) {
  return fmt::format("Failed to check speaker name: {}", error.message);
}

// Covers both opening the transaction and the UPDATE; a failed commit is reported through
// map_speaker_save_error instead.
std::string map_speaker_rename_error(const DbError& error) {
  return fmt::format("Failed to rename speaker: {}", error.message);
}

std::string map_speaker_save_error(const DbError& error) {
  return fmt::format("Failed to save speaker name: {}", error.message);
}

DbResult<std::int64_t> count_other_speaker_rows(Connection& db, std::string_view meeting_id, std::string_view new_name,
                                                std::string_view current_name) {
  return query_count(db, kCountOtherSpeakerSql, meeting_id, new_name, current_name);
}

SegmentsResult rename_speaker_in_meeting(AppState& state, std::string_view meeting_id, std::string_view current_name,
                                         std::string_view new_name, bool merge) {
  // Held until return, so no other holder of this lock can change the segments between the checks,
  // the commit and the answer.
  auto library = state.library.lock();
  Connection& db = library->db;

  const std::string_view current = trim(current_name);
  const std::string_view wanted = trim(new_name);
  if (current.empty() || wanted.empty()) return fail(kEmptySpeakerName);
  if (current == kMicrophoneSpeaker) return fail(kMicrophoneSpeakerFixed);
  // Lowercasing also refuses "YOU" and "you": the queries ignore ASCII case, so either would match
  // the microphone's segments.
  if (ascii_lowercase(wanted) == "you") return fail(kYouIsReserved);
  if (count_scalars(wanted) > kMaxSpeakerRenameChars) return fail(kSpeakerNameTooLong);
  // Compared byte for byte, so "alice" to "Alice" still goes on to the UPDATE. Equal names skip
  // the transaction and the file rewrite, but only after passing the checks above.
  if (current == wanted) return query_transcript_segments(db, meeting_id);

  // Every return before the commit leaves through the guard, which rolls back.
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(map_speaker_rename_error(transaction.error()));
  // Both counts run inside the transaction, so the UPDATE acts on the same data they judged.
  // Without this one, an unknown speaker would look like a successful rename of zero rows.
  auto found = query_count(db, kCountSpeakerSql, meeting_id, current);
  if (!found) return std::unexpected(fmt::format("Failed to find speaker: {}", found.error().message));
  if (*found == 0) return fail(kSpeakerNotFound);
  auto others = count_other_speaker_rows(db, meeting_id, wanted, current);
  if (!others) return std::unexpected(map_speaker_check_error(others.error()));
  // With three segments of "Alice" and two of "bob", renaming Alice to "Bob" counts 2 here.
  // Without merge it is refused; with merge all five end up as "Bob".
  if (*others > 0 && !merge) return fail(kSpeakerNameTaken);
  if (auto renamed = run_statement(db, kRenameSpeakerSql, meeting_id, wanted, current); !renamed)
    return std::unexpected(map_speaker_rename_error(renamed.error()));
  if (auto committed = transaction->commit(); !committed)
    return std::unexpected(map_speaker_save_error(committed.error()));
  return finish_transcript_edit(db, meeting_id);
}

SegmentsResult update_segment_text(AppState& state, std::string_view meeting_id, double start_seconds,
                                   std::string_view original_text, std::string_view new_text,
                                   const std::optional<std::string>& speaker) {
  auto library = state.library.lock();
  Connection& db = library->db;

  // Only the new text is trimmed. The original text goes to the query untouched, because it has to
  // equal the stored text exactly.
  const std::string_view text = trim(new_text);
  if (text.empty()) return fail(kEmptySegment);
  // Stays empty for a blank name and then binds as NULL. So " Ann " stores "Ann", blanks clear the
  // speaker, and an absent speaker selects the statement that leaves the column alone.
  std::optional<std::string> stored_speaker;
  if (speaker) {
    const std::string_view name = trim(*speaker);
    if (count_scalars(name) > kMaxSegmentSpeakerChars || has_control_character(name)) return fail(kBadSegmentSpeaker);
    if (!name.empty()) stored_speaker = std::string(name);
  }

  auto update_failed = [](const DbError& error) {
    return std::unexpected(fmt::format("Failed to update transcript: {}", error.message));
  };
  // The number of matching rows is known only after the write, so the transaction is what lets a
  // wrong count be undone.
  auto transaction = Transaction::begin(db);
  if (!transaction) return update_failed(transaction.error());
  // No other write may come between this and the changes() check, which reports the latest one.
  // SQLite counts matched rows even if their values stay the same, so saving unchanged text still
  // gives 1.
  auto updated = speaker ? run_statement(db, kUpdateSegmentAndSpeakerSql, meeting_id, start_seconds, original_text,
                                         text, stored_speaker)
                         : run_statement(db, kUpdateSegmentSql, meeting_id, start_seconds, original_text, text);
  if (!updated) return update_failed(updated.error());
  // None: the segment was edited or removed meanwhile. Several: identical segments, and
  // the page could not have meant all of them.
  if (db.changes() != 1) return fail(kSegmentChanged);
  // Rebuilt before the commit, so the segment and the meeting's transcript change together or not
  // at all.
  if (auto rebuilt = rebuild_transcript_text(db, meeting_id); !rebuilt) return std::unexpected(rebuilt.error());
  if (auto committed = transaction->commit(); !committed)
    return std::unexpected(map_transcript_save_error(committed.error()));
  return finish_transcript_edit(db, meeting_id);
}

std::expected<Meeting, std::string> set_meeting_preferences(AppState& state, std::string_view meeting_id,
                                                            const std::optional<std::string>& template_id,
                                                            const std::optional<std::string>& transcription_model,
                                                            const std::optional<std::string>& language,
                                                            bool /*auto_summary*/) {
  // An absent model passes and is stored as NULL.
  if (transcription_model &&
      std::find(kAcceptedModels.begin(), kAcceptedModels.end(), *transcription_model) == kAcceptedModels.end())
    return fail(kParakeetOnly);

  auto library = state.library.lock();
  Connection& db = library->db;
  if (auto updated = run_statement(db, kUpdatePreferencesSql, meeting_id, template_id, transcription_model, language);
      !updated)
    return std::unexpected(std::move(updated.error().message));
  // An UPDATE for an unknown id succeeds with zero rows, so this read is what reveals a missing
  // meeting.
  if (auto meeting = query_meeting(db, meeting_id)) return std::move(*meeting);
  return fail(kMeetingNotFound);
}

}  // namespace tovalmie
