// The page's edits of the meeting library beside the transcript edits of
// meeting/edits.h: the title, highlights, replace-all in the transcript, the summary
// and the notes, deleting a meeting, and measuring the disk space of the library.
//
// After every stored change of a title, highlight, segment text, summary or note the
// meeting's text files are rewritten (meeting/text_files.h); their failures are only
// logged and never fail the edit. Replace-all runs in one transaction, so a failure
// leaves the library as it was and the files untouched.
//
// Delete order: refusals first (the meeting being recorded, processing, or with a
// queued or running job), then the audio files, the two text files and the imported
// originals, an attempt to remove the folder when it is empty, and last the row with
// its cascades. A failure while removing files keeps the row; files removed before it
// stay removed and a second delete finishes the job (a missing file is no error).
//
// Threads and locks: the functions taking `LibraryState&` expect the library lock held
// by the caller. `save_meeting_note` takes the settings lock, releases it, then takes
// the library lock. `meetings_storage_usage` takes the library lock for the read and
// releases it before it walks the folders.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "meeting/records.h"
#include "util/json.h"
#include "util/time.h"

namespace tovalmie {

inline constexpr std::string_view kNoMeetingBeingRecorded = "No meeting is being recorded";
inline constexpr std::string_view kEnterTextToFind = "Enter text to find";
inline constexpr std::string_view kNoMatchesFound = "No matches found";
inline constexpr std::string_view kStopBeforeDeleting = "Stop the active meeting before deleting it";
inline constexpr std::string_view kFinishJobsBeforeDeleting =
    "Finish or cancel this meeting's background jobs before deleting it";
inline constexpr std::string_view kUnknownNoteType = "Unknown note type";
inline constexpr std::string_view kMeetingDisappearedWhileSaving = "Meeting disappeared while saving the note";

struct StorageUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t meeting_count = 0;

  bool operator==(const StorageUsage&) const = default;
};

// {"total_bytes","meeting_count"} in that order.
void write_json(JsonWriter& writer, const StorageUsage& usage);

// `text` with every occurrence of `search` replaced, scanning left to right without
// overlaps: byte-wise and case-sensitive. An empty `search` returns `text` unchanged.
std::string replace_all_occurrences(std::string_view text, std::string_view search, std::string_view replacement);

// Stores `title` cleaned as a new recording's (`meeting_title_or_default` at `now`), lets
// the folder follow it, rewrites the text files and answers the meeting read back.
// Errors: "Failed to rename meeting: {}", "Meeting not found" (an unknown id changes
// nothing).
std::expected<Meeting, std::string> rename_meeting(LibraryState& library, std::string_view meeting_id,
                                                   std::string_view title, UtcTime now = now_utc());

// Appends the time since the active recording's start (0 when the clock reads earlier)
// to that meeting's highlights and answers it. Errors: `kNoMeetingBeingRecorded`,
// "Meeting not found", "Failed to save highlight: {}".
std::expected<double, std::string> add_meeting_highlight(LibraryState& library, MonoTime now = now_monotonic());

// Replaces `search` by `replacement` in every segment of the meeting holding it and
// rebuilds the transcript, in one transaction. Answers the segments read afresh.
// Errors: `kEnterTextToFind`, `kNoMatchesFound`, "Failed to update transcript: {}",
// "Failed to search transcript: {}", "Failed to replace transcript text: {}", "Failed to
// rebuild transcript: {}", "Failed to save transcript: {}".
std::expected<std::vector<TranscriptSegment>, std::string> replace_all_transcript_text(LibraryState& library,
                                                                                       std::string_view meeting_id,
                                                                                       std::string_view search,
                                                                                       std::string_view replacement);

// Stores the trimmed text as the summary and as the "summary_prompt" note in one
// update. Errors: "Meeting not found", the database's own text.
std::expected<Meeting, std::string> save_meeting_summary(LibraryState& library, std::string_view meeting_id,
                                                         std::string_view text);

// Stores the trimmed text under a known note key (the built-in keys and the ids of the
// custom prompts in the settings). Errors: `kUnknownNoteType`, "Meeting not found",
// "Failed to save note: {}", `kMeetingDisappearedWhileSaving`.
std::expected<Meeting, std::string> save_meeting_note(AppState& state, std::string_view meeting_id,
                                                      std::string_view note_key, std::string_view text);

// Deletes the meeting's own files and then its row (meeting/meeting_removal.h): only
// what the meeting stored, its text files and originals, and its folder when nothing
// else is left in it; a kill is finished at the next start. Errors:
// `kStopBeforeDeleting`, "Meeting not found", `kFinishJobsBeforeDeleting`, "Could not
// check background jobs: {}", then "Could not delete meeting audio: {}" (also for a
// folder that cannot be reached), "Could not delete meeting notes: {}", "Could not
// delete imported audio: {}" and "Failed to delete meeting: {}", each with the meeting
// kept in the library.
std::expected<void, std::string> delete_meeting(LibraryState& library, std::string_view meeting_id);

// Bytes of the regular files under every meeting folder (a folder shared by several
// meetings counted once; links count 0) and the number of meetings; a folder that
// cannot be read counts 0 and is logged (`folder_size`). Errors: the library's opening
// error, "Could not read meeting storage paths: {}".
std::expected<StorageUsage, std::string> meetings_storage_usage(Guarded<LibraryState>& library);

}  // namespace tovalmie
