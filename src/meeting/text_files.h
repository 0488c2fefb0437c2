// The two text files in every meeting folder, `transcript.txt` and `notes.md`, and the
// note pieces that the exports share with them.
//
// The files mirror the library and are rebuilt whole from it after every change that
// touches them. Each is replaced whole (`write_file_atomic`): a kill or a full disk
// leaves the old file or the new one, never a part; a temporary file a kill leaves
// beside it goes at the next start. A file is never removed: when a meeting has
// nothing for one, an older copy stays as it was.
//
// transcript.txt (UTF-8, "\n" line ends):
//   {title}
//   Recorded: {local "%Y-%m-%d %H:%M", or started_at as stored}
//   Duration: {mm:ss}
//
//   [mm:ss] {speaker}: {text}     one line per segment with text, or
//   [mm:ss] {text}                without a speaker; the stored transcript when there
//                                 are no segments
// notes.md: "# {title}", "Recorded {..} · Duration {..}", then the sections Highlights,
// Summary, Action items and the custom notes, each only when it has content.
//
// A kill between storing a change and writing the files would leave them stale: the
// library marks each changed meeting in `stale_text_files` in the change's own
// transaction (meeting/library.h), and start-up rewrites the marked meetings' files
// and clears their marks (`rewrite_stale_text_files`). Marks are cleared only there,
// so the edits of a session cost nothing more, and a start rewrites only the meetings
// changed since the last one.
//
// Times: seconds rounded to whole seconds (halves away from zero; negatives and NaN as
// 0) and shown as minutes and seconds, minutes not folded into hours (62:05).
//
// Threads and locks: `write_meeting_text_files` reads the library, so its caller holds
// the library lock (core/state.h); it writes only inside an existing meeting folder. The
// note functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "meeting/records.h"

namespace tovalmie {

inline constexpr std::string_view kTranscriptFileName = "transcript.txt";
inline constexpr std::string_view kNotesFileName = "notes.md";

// Note keys with a meaning of their own in `local_notes`; every other key is a custom note.
inline constexpr std::string_view kSummaryNoteKey = "summary_prompt";
inline constexpr std::string_view kActionItemsNoteKey = "action_items_prompt";
inline constexpr std::string_view kMeetingTitleNoteKey = "meeting_title";
inline constexpr std::string_view kCustomNoteKey = "custom_prompt";

inline constexpr std::string_view kNoActionItems = "No action items detected.";
inline constexpr std::string_view kNoTranscript = "No transcript available.";

// One custom note as shown: "Notes" or "Custom note {n}", and the trimmed text.
struct NoteSection {
  std::string title;
  std::string text;

  bool operator==(const NoteSection&) const = default;
};

// Whole seconds: rounded half away from zero; negatives and NaN give 0, values beyond
// the range the largest count.
std::uint64_t rounded_seconds(double seconds);

// "mm:ss" of `rounded_seconds`, each part at least two digits: 61.5 -> "01:02",
// 3725.4 -> "62:05".
std::string format_minute_stamp(double seconds);

// `started_at` in local time as "%Y-%m-%d %H:%M"; the text unchanged when it is not
// RFC 3339.
std::string format_recorded_at(std::string_view started_at);

// The user's summary note as stored when it is not blank, else the extracted summary.
std::string summary_note(const Meeting& meeting);

// The user's action-items note trimmed when not blank; else one "- [ ] {item}" line per
// stored item that reads as an action item; else `kNoActionItems`.
std::string action_items_note(const Meeting& meeting);

// The custom notes with text, ordered by key in byte order: "custom_prompt" is titled
// "Notes", the others "Custom note 1", "Custom note 2", ... (numbered without it).
std::vector<NoteSection> custom_notes(const Meeting& meeting);

// The transcript body of the text and Markdown exports: with any speaker, one paragraph
// per segment with text ("{speaker}: {text}" or the text), joined by blank lines;
// without speakers, `transcript` unchanged, or `kNoTranscript` when it is empty.
std::string export_transcript_text(std::string_view transcript, const std::vector<TranscriptSegment>& segments);

// Rewrites transcript.txt and notes.md of the meeting from the library. Never fails: a
// missing meeting or folder ends it silently; a failed write is logged as a warning
// under "tovalmie::meeting" and the other file is still written. False only after a
// failed write.
bool write_meeting_text_files(Connection& db, std::string_view meeting_id);

// The meetings marked as changed since their text files were last brought up to date.
std::vector<std::string> meetings_with_stale_text_files(Connection& db);

// Start-up, for one marked meeting: its files written and its mark cleared. A meeting
// being recorded or processed keeps its mark (its files are written when it ends);
// so does one whose files could not be written, for the next start to try again; a
// meeting that is gone loses it.
void rewrite_stale_text_files(Connection& db, std::string_view meeting_id);

}  // namespace tovalmie
