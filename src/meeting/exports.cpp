/*
 * Turns a meeting and its segments into a whole text or Markdown document by filling a fixed
 * template, and copies a stored audio track to a chosen path. Both renderers build the custom
 * notes first, through a smaller template per section, and insert them as one block. No state is
 * kept between calls, and only the audio copy reports an error to its caller.
 */
#include "meeting/exports.h"

#include <system_error>

#include <fmt/format.h>

#include "meeting/text_files.h"
#include "util/fs.h"
#include "util/os_error.h"
#include "util/text.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

// Placeholders are filled by position, so their order must match the arguments in the renderer.
// Each note section brings its own leading and trailing line feed, so without custom notes one
// empty line still separates the action items from TRANSCRIPT.
constexpr std::string_view kTextTemplate =
    "{}\nRecorded: {}\nDuration: {}\n\nSUMMARY\n{}\n\nACTION ITEMS\n{}\n{}\nTRANSCRIPT\n{}\n";
constexpr std::string_view kTextNoteTemplate = "\n{}\n{}\n";
constexpr std::string_view kMarkdownTemplate =
    "# {}\n\n- Recorded: {}\n- Duration: {}\n\n## Summary\n\n{}\n\n## Action items\n\n{}\n{}\n## Transcript\n\n{}\n";
constexpr std::string_view kMarkdownNoteTemplate = "\n## {}\n\n{}\n";
constexpr std::string_view kNoSpeakerLabel = "Speaker";

// The custom note sections, each through `section_template`, joined without separator.
std::string note_sections(const Meeting& meeting, std::string_view section_template) {
  // The template arrives at run time, so the compiler cannot check it: it must take a title and
  // then a text.
  std::string out;
  for (const NoteSection& section : custom_notes(meeting))
    out.append(fmt::format(fmt::runtime(section_template), section.title, section.text));
  return out;
}

}  // namespace

std::string format_export_duration(double seconds) {
  // Rounding comes before the split so that it carries into the larger units: 3599.6 becomes 3600
  // and prints as 01:00:00.
  const std::uint64_t total = rounded_seconds(seconds);
  return fmt::format("{:02}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

std::string format_export_stamp(double seconds) {
  // Milliseconds rounded halves up; +inf and huge values give the largest count.
  const std::uint64_t millis = rounded_seconds(seconds * 1000.0);
  const std::uint64_t total = millis / 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", total / 3600, total / 60 % 60, total % 60, millis % 1000);
}

std::vector<std::string_view> export_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Must stop here: npos + 1 wraps to 0, so the remaining text would never shrink.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string export_segment_line(const TranscriptSegment& segment) {
  // The label stands in only for an absent speaker; a stored empty one stays empty.
  return fmt::format("[{}] {}: {}", format_export_stamp(segment.start_seconds),
                     segment.speaker ? std::string_view(*segment.speaker) : kNoSpeakerLabel, trim(segment.text));
}

std::string render_meeting_text(const Meeting& meeting, const std::vector<TranscriptSegment>& segments) {
  return fmt::format(kTextTemplate, meeting.title, meeting.started_at, format_export_duration(meeting.duration_seconds),
                     summary_note(meeting), action_items_note(meeting), note_sections(meeting, kTextNoteTemplate),
                     export_transcript_text(meeting.transcript, segments));
}

std::string render_meeting_markdown(const Meeting& meeting, const std::vector<TranscriptSegment>& segments) {
  std::string summary = summary_note(meeting);
  if (summary.empty()) summary = kExportNoSummary;
  return fmt::format(kMarkdownTemplate, meeting.title, meeting.started_at,
                     format_export_duration(meeting.duration_seconds), summary, action_items_note(meeting),
                     note_sections(meeting, kMarkdownNoteTemplate), export_transcript_text(meeting.transcript, segments));
}

std::expected<void, std::string> copy_audio_track(const std::optional<std::string>& stored_path,
                                                  const fs::path& destination) {
  if (!stored_path || stored_path->empty()) return std::unexpected(std::string(kExportAudioTrackMissing));
  const fs::path source(*stored_path);
  // Copying a file onto itself would truncate it before reading: the destination
  // already holds the track, so there is nothing to do.
  std::error_code ec;
  // With the error code overload, a failed comparison gives false instead of throwing, so the copy
  // is still tried.
  if (fs::equivalent(source, destination, ec)) return {};
  if (auto copied = copy_export_file(source, destination); !copied)
    return std::unexpected(fmt::format(fmt::runtime(kExportAudioFailed), copied.error().os_error));
  return {};
}

}  // namespace tovalmie
