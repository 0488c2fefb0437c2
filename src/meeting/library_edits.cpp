/*
 * Carries out the page's changes to stored meetings and measures the space their folders take. The
 * single-meeting edits store through one UPDATE, then have the text files rewritten from the
 * library, and mostly answer the row read back, so the page shows what was stored. List and map
 * columns are changed by reading the meeting, altering the value in memory and writing the whole
 * column again, which relies on the library lock being held from the read to the update.
 * Replace-all is the one edit that opens a transaction of its own, because it touches many rows.
 */
#include "meeting/library_edits.h"

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "meeting/folders.h"
#include "meeting/jobs.h"
#include "meeting/library.h"
#include "meeting/meeting_removal.h"
#include "meeting/page_json.h"
#include "meeting/retention.h"
#include "meeting/text_files.h"
#include "settings/settings.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/text.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRenameMeetingSql = "UPDATE meetings SET title = ?2 WHERE id = ?1";
constexpr std::string_view kSaveHighlightsSql = "UPDATE meetings SET highlights = ?2 WHERE id = ?1";
// instr compares text exactly, without wildcards or case folding, so it selects the same segments
// that replace_all_occurrences will change. LIKE would treat % and _ in the search as patterns and
// find rows in which nothing is replaced.
constexpr std::string_view kFindSegmentsSql =
    "SELECT id, text FROM transcript_segments WHERE meeting_id = ?1 AND instr(text, ?2) > 0 ORDER BY start_seconds, id";
constexpr std::string_view kReplaceSegmentSql = "UPDATE transcript_segments SET text = ?2 WHERE id = ?1";
constexpr std::string_view kSaveSummarySql = "UPDATE meetings SET summary = ?2, local_notes = ?3 WHERE id = ?1";
constexpr std::string_view kSaveNotesSql = "UPDATE meetings SET local_notes = ?2 WHERE id = ?1";
// The column order matters: meetings_storage_usage takes the first path that is filled in.
constexpr std::string_view kStoragePathsSql = "SELECT microphone_path, system_audio_path, mixed_audio_path FROM meetings";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The text is only known at run time here, so fmt cannot check it while compiling. It must hold a
// single {} for the cause; a malformed text throws.
std::unexpected<std::string> fail(std::string_view text, std::string_view cause) {
  return std::unexpected(fmt::format(fmt::runtime(text), cause));
}

}  // namespace

void write_json(JsonWriter& writer, const StorageUsage& usage) {
  writer.begin_object();
  writer.field("total_bytes", usage.total_bytes);
  writer.field("meeting_count", usage.meeting_count);
  writer.end_object();
}

// Inserted text is never searched again, so a replacement that contains the search still ends: "a"
// to "aa" turns "aba" into "aabaa". Matches do not overlap: "aa" to "b" turns "aaa" into "ba".
std::string replace_all_occurrences(std::string_view text, std::string_view search, std::string_view replacement) {
  // find reports an empty search at the very position it starts from, so `from` would never
  // advance and the loop would not end.
  if (search.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t found = text.find(search); found != std::string_view::npos; found = text.find(search, from)) {
    out.append(text.substr(from, found - from));
    out.append(replacement);
    from = found + search.size();
  }
  out.append(text.substr(from));
  return out;
}

std::expected<Meeting, std::string> rename_meeting(LibraryState& library, std::string_view meeting_id,
                                                   std::string_view title, UtcTime now) {
  Connection& db = library.db;
  const std::string stored = meeting_title_or_default(title, now);
  if (auto renamed = run_statement(db, kRenameMeetingSql, meeting_id, stored); !renamed)
    return fail("Failed to rename meeting: {}", renamed.error().message);
  // Zero changed rows means the id is unknown: folder and files are left alone, and the read below
  // then gives the error.
  if (db.changes() > 0) {
    rename_meeting_folder(library, meeting_id);
    write_meeting_text_files(db, meeting_id);
  }
  if (auto meeting = query_meeting(db, meeting_id)) return std::move(*meeting);
  return fail(kMeetingNotFound);
}

std::expected<double, std::string> add_meeting_highlight(LibraryState& library, MonoTime now) {
  if (!library.active_recording) return fail(kNoMeetingBeingRecorded);
  const RecordingSession& session = *library.active_recording;
  // A start of 100 s and a clock at 130 s give 30; a clock at 99 s gives 0 instead of -1.
  const double seconds = std::max(0.0, elapsed_seconds(session.recording_start, now));
  std::optional<Meeting> meeting = query_meeting(library.db, session.id);
  if (!meeting) return fail(kMeetingNotFound);
  meeting->highlights.push_back(seconds);
  if (auto saved = run_statement(library.db, kSaveHighlightsSql, session.id, serialize_highlights(meeting->highlights));
      !saved)
    return fail("Failed to save highlight: {}", saved.error().message);
  write_meeting_text_files(library.db, session.id);
  return seconds;
}

std::expected<std::vector<TranscriptSegment>, std::string> replace_all_transcript_text(LibraryState& library,
                                                                                       std::string_view meeting_id,
                                                                                       std::string_view search,
                                                                                       std::string_view replacement) {
  if (search.empty()) return fail(kEnterTextToFind);
  Connection& db = library.db;
  // Every return before the commit leaves through the guard, which rolls back.
  auto transaction = Transaction::begin(db);
  if (!transaction) return fail("Failed to update transcript: {}", transaction.error().message);

  auto select = db.prepare(kFindSegmentsSql);
  if (!select) return fail("Failed to search transcript: {}", select.error().message);
  if (auto bound = select->bind_all(meeting_id, search); !bound)
    return fail("Failed to search transcript: {}", bound.error().message);
  // All matches are gathered before the first update, so the loop does not change rows that a
  // running SELECT is still stepping through.
  auto matches = collect_segment_matches(*select);
  if (!matches) return fail("Failed to search transcript: {}", matches.error().message);
  if (matches->empty()) return fail(kNoMatchesFound);

  auto update = db.prepare(kReplaceSegmentSql);
  if (!update) return std::unexpected(map_transcript_replace_error(update.error()));
  for (const SegmentMatch& match : *matches) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset. On the first
    // pass the reset changes nothing.
    update->reset();
    auto stored = update->bind_all(match.id, replace_all_occurrences(match.text, search, replacement));
    if (stored) stored = update->run();
    if (!stored) return std::unexpected(map_transcript_replace_error(stored.error()));
  }
  // Runs before the commit so that the segments and the transcript built from them change together
  // or not at all.
  if (auto rebuilt = rebuild_transcript_text(db, meeting_id); !rebuilt) return std::unexpected(rebuilt.error());
  if (auto committed = transaction->commit(); !committed)
    return std::unexpected(map_transcript_save_error(committed.error()));
  // Only after the commit, so the files cannot receive text that is then rolled back.
  write_meeting_text_files(db, meeting_id);
  return query_transcript_segments(db, meeting_id);
}

std::expected<Meeting, std::string> save_meeting_summary(LibraryState& library, std::string_view meeting_id,
                                                         std::string_view text) {
  Connection& db = library.db;
  std::optional<Meeting> meeting = query_meeting(db, meeting_id);
  if (!meeting) return fail(kMeetingNotFound);
  const std::string summary(trim(text));
  meeting->local_notes[std::string(kSummaryNoteKey)] = summary;
  if (auto saved = run_statement(db, kSaveSummarySql, meeting_id, summary, serialize_note_map(meeting->local_notes));
      !saved)
    return std::unexpected(std::move(saved.error().message));
  write_meeting_text_files(db, meeting_id);
  if (auto stored = query_meeting(db, meeting_id)) return std::move(*stored);
  return fail(kMeetingNotFound);
}

std::expected<Meeting, std::string> save_meeting_note(AppState& state, std::string_view meeting_id,
                                                      std::string_view note_key, std::string_view text) {
  {
    // The inner scope releases the settings before the library is locked, so this function never
    // holds both locks at once.
    auto settings = state.settings.lock();
    if (!is_known_note_key(settings->meeting_custom_prompts, note_key)) return fail(kUnknownNoteType);
  }
  auto library = state.library.lock();
  Connection& db = library->db;
  std::optional<Meeting> meeting = query_meeting(db, meeting_id);
  if (!meeting) return fail(kMeetingNotFound);
  // Blank text sets the entry to an empty string; the key is not erased from the map.
  meeting->local_notes[std::string(note_key)] = std::string(trim(text));
  if (auto saved = run_statement(db, kSaveNotesSql, meeting_id, serialize_note_map(meeting->local_notes)); !saved)
    return fail("Failed to save note: {}", saved.error().message);
  write_meeting_text_files(db, meeting_id);
  if (auto stored = query_meeting(db, meeting_id)) return std::move(*stored);
  return fail(kMeetingDisappearedWhileSaving);
}

std::expected<void, std::string> delete_meeting(LibraryState& library, std::string_view meeting_id) {
  if (library.active_recording && library.active_recording->id == meeting_id) return fail(kStopBeforeDeleting);
  Connection& db = library.db;
  const std::optional<Meeting> meeting = query_meeting(db, meeting_id);
  if (!meeting) return fail(kMeetingNotFound);
  if (meeting->status == kMeetingProcessing) return fail(kFinishJobsBeforeDeleting);
  auto busy = meeting_has_active_jobs(db, meeting_id);
  // When the jobs cannot be checked the deletion is refused, as if one were running.
  if (!busy) return std::unexpected(std::move(busy.error()));
  if (*busy) return fail(kFinishJobsBeforeDeleting);

  return remove_meeting(db, *meeting, meeting_folder_path(db, *meeting));
}

std::expected<StorageUsage, std::string> meetings_storage_usage(Guarded<LibraryState>& library) {
  StorageUsage usage;
  std::set<fs::path> folders;
  {
    auto locked = library.lock();
    // The error is a reference into the library state, so it is copied into the result while the
    // lock is still held.
    if (const auto& error = current_library_error(*locked)) return std::unexpected(*error);
    auto failed = [](const DbError& error) { return fail("Could not read meeting storage paths: {}", error.message); };
    auto select = locked->db.prepare(kStoragePathsSql);
    if (!select) return failed(select.error());
    for (;;) {
      auto stepped = select->step();
      if (!stepped) return failed(stepped.error());
      if (!*stepped) break;
      // Counted before the paths are looked at, so a meeting without any stored path still counts.
      ++usage.meeting_count;
      // Each meeting adds at most one folder. With an empty microphone path and the system audio
      // at "/data/m1/system.wav", the folder is "/data/m1" and the mixed path is not looked at. A
      // bare file name has no parent and adds nothing, yet still ends the search.
      for (int column = 0; column < 3; ++column) {
        const std::string path = text_or_empty(*select, column);
        if (path.empty()) continue;
        if (fs::path parent = fs::path(path).parent_path(); !parent.empty()) folders.insert(std::move(parent));
        break;
      }
    }
  }
  // Walking the folders can be slow, so it works on the collected set after the lock is released.
  // The set holds each path once, which keeps a shared folder from being added twice.
  for (const fs::path& folder : folders) usage.total_bytes += folder_size(folder);
  return usage;
}

}  // namespace tovalmie
