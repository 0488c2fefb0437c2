// Exports of one meeting to a file the user chose: the plain-text and Markdown
// documents, copies of the stored audio tracks, the error texts of the export command,
// and the pieces the PDF and Word documents share (meeting/export_pdf.h,
// meeting/export_docx.h).
//
// Text export (template):
//   {title}\nRecorded: {started_at}\nDuration: {hh:mm:ss}\n\nSUMMARY\n{summary}\n\n
//   ACTION ITEMS\n{action items}\n{"\n{title}\n{text}\n" per custom note}TRANSCRIPT\n{body}\n
// Markdown export (template):
//   # {title}\n\n- Recorded: {started_at}\n- Duration: {hh:mm:ss}\n\n## Summary\n\n
//   {summary or "No summary available."}\n\n## Action items\n\n{action items}\n
//   {"\n## {title}\n\n{text}\n" per custom note}## Transcript\n\n{body}\n
// The notes and the body come from the meeting's note pieces (meeting/text_files.h).
// The start time is shown exactly as stored, not in local time.
//
// Times are whole seconds (or milliseconds in the transcript lines of PDF and Word),
// rounded half away from zero, with negatives and NaN as 0 and values past the range
// as the largest count; hours are not capped.
//
// Threads: pure functions, callable from any thread; `copy_audio_track` touches only
// the two files and takes no lock (the export command holds the library lock).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/records.h"

namespace tovalmie {

// Error texts of the export command; "{}" holds the underlying error's text.
inline constexpr std::string_view kExportTextFailed = "Failed to export text: {}";
inline constexpr std::string_view kExportMarkdownFailed = "Failed to export Markdown: {}";
inline constexpr std::string_view kExportEncodeMeetingFailed = "Failed to encode meeting: {}";
inline constexpr std::string_view kExportJsonFailed = "Failed to export JSON: {}";
inline constexpr std::string_view kExportCaptionsFailed = "Failed to export captions: {}";
inline constexpr std::string_view kExportAudioFailed = "Failed to export audio: {}";
inline constexpr std::string_view kExportAudioTrackMissing = "That audio track is not available yet";

inline constexpr std::string_view kExportNoSummary = "No summary available.";

// "hh:mm:ss" of whole seconds, each part at least two digits: 59.5 -> "00:01:00",
// 3725 -> "01:02:05", 360000 -> "100:00:00".
std::string format_export_duration(double seconds);

// "hh:mm:ss.mmm" of whole milliseconds: 3725.25 -> "01:02:05.250".
std::string format_export_stamp(double seconds);

// The lines of a text: split at line feeds, a carriage return before a line feed
// dropped, no line after a final line feed, none at all for an empty text.
std::vector<std::string_view> export_text_lines(std::string_view text);

// The transcript line of the PDF and Word documents: "[{stamp}] {speaker}: {text}" with
// the speaker as stored (or "Speaker" when there is none) and the text trimmed.
std::string export_segment_line(const TranscriptSegment& segment);

// The plain-text and Markdown documents (layouts above). They never fail; the export
// command writes them whole.
std::string render_meeting_text(const Meeting& meeting, const std::vector<TranscriptSegment>& segments);
std::string render_meeting_markdown(const Meeting& meeting, const std::vector<TranscriptSegment>& segments);

// Copies the track stored at `stored_path` to `destination` through a temporary file
// beside it renamed over it, so a failed copy leaves an existing file as it was. A new
// file takes the track's permissions; a replaced file keeps its own. A destination that is the stored file itself is left as it
// is. Errors: `kExportAudioTrackMissing` for an absent or empty
// path, "Failed to export audio: {os error}" when the copy fails.
std::expected<void, std::string> copy_audio_track(const std::optional<std::string>& stored_path,
                                                  const std::filesystem::path& destination);

}  // namespace tovalmie
