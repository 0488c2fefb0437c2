/*
 * Renders a meeting's details, transcript and notes as plain text and Markdown and stores them in
 * its folder. `write_meeting_text_files` loads the meeting and its segments, lets two private
 * builders compose the file bodies, and reports whether a write failed. At start-up the marked ids
 * are collected first and then passed one by one to `rewrite_stale_text_files`, which relies on
 * that result to decide whether a mark may go. The time and note helpers work on their arguments
 * alone.
 */
#include "meeting/text_files.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "meeting/extractive_notes.h"
#include "meeting/folders.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStaleMeetingsSql = "SELECT meeting_id FROM stale_text_files";
constexpr std::string_view kClearStaleSql = "DELETE FROM stale_text_files WHERE meeting_id = ?1";

bool is_blank(std::string_view text) { return trim(text).empty(); }

// The value of a note key when it is present and not blank.
const std::string* present_note(const Meeting& meeting, std::string_view key) {
  // The result points into `meeting`, so it is valid only while that object lives and its notes
  // stay unchanged.
  auto found = meeting.local_notes.find(std::string(key));
  if (found == meeting.local_notes.end() || is_blank(found->second)) return nullptr;
  return &found->second;
}

std::string transcript_file_text(const Meeting& meeting, const std::vector<TranscriptSegment>& segments) {
  std::string text = fmt::format("{}\nRecorded: {}\nDuration: {}\n\n", meeting.title,
                                 format_recorded_at(meeting.started_at), format_minute_stamp(meeting.duration_seconds));
  if (segments.empty()) {
    text.append(trim(meeting.transcript));
  } else {
    // The line break goes before every line but the first, so skipped blank segments leave no gaps
    // and the text ends in the single "\n" added after the loop.
    bool first = true;
    for (const TranscriptSegment& segment : segments) {
      const std::string_view line = trim(segment.text);
      if (line.empty()) continue;
      if (!first) text.push_back('\n');
      first = false;
      const std::string stamp = format_minute_stamp(segment.start_seconds);
      if (segment.speaker)
        text.append(fmt::format("[{}] {}: {}", stamp, *segment.speaker, line));
      else
        text.append(fmt::format("[{}] {}", stamp, line));
    }
  }
  text.push_back('\n');
  return text;
}

// Expects `summary` already trimmed and takes a null `action_items` as no such section. Each
// section brings its own leading blank line, so leaving one out does not disturb the spacing of
// the others.
std::string notes_file_text(const Meeting& meeting, std::string_view summary, const std::string* action_items,
                            const std::vector<NoteSection>& sections) {
  std::string text = fmt::format("# {}\n\nRecorded {} \u00B7 Duration {}\n", meeting.title,
                                 format_recorded_at(meeting.started_at), format_minute_stamp(meeting.duration_seconds));
  if (!meeting.highlights.empty()) {
    text.append("\n## Highlights\n\n");
    for (double highlight : meeting.highlights) text.append(fmt::format("- [{}]\n", format_minute_stamp(highlight)));
  }
  if (!summary.empty()) text.append(fmt::format("\n## Summary\n\n{}\n", summary));
  if (action_items) text.append(fmt::format("\n## Action items\n\n{}\n", trim(*action_items)));
  for (const NoteSection& section : sections) text.append(fmt::format("\n## {}\n\n{}\n", section.title, section.text));
  return text;
}

}  // namespace

std::uint64_t rounded_seconds(double seconds) {
  // Written as a negated comparison because NaN compares false with everything: `seconds <= 0.0`
  // would let it through to the cast, where converting it to an integer is undefined.
  if (!(seconds > 0.0)) return 0;  // negatives and NaN
  // 2^64 as a double; anything at or past it saturates instead of overflowing.
  constexpr double kLimit = 18446744073709551616.0;
  const double rounded = std::round(seconds);
  if (rounded >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::string format_minute_stamp(double seconds) {
  // Rounding comes before the split into minutes and seconds, so 59.6 becomes 60 and shows as
  // "01:00"; rounding the seconds part alone would give "00:60".
  const std::uint64_t total = rounded_seconds(seconds);
  return fmt::format("{:02}:{:02}", total / 60, total % 60);
}

std::string format_recorded_at(std::string_view started_at) {
  if (auto start = parse_rfc3339(started_at)) return format_local(*start, kMinuteTimePattern);
  return std::string(started_at);
}

std::string summary_note(const Meeting& meeting) {
  if (const std::string* note = present_note(meeting, kSummaryNoteKey)) return *note;
  return meeting.summary;
}

// notes.md does not use this function: it looks up the user's note directly, so neither the
// extracted items nor the fallback sentence appear in that file.
std::string action_items_note(const Meeting& meeting) {
  if (const std::string* note = present_note(meeting, kActionItemsNoteKey)) return std::string(trim(*note));
  std::string lines;
  for (const std::string& item : meeting.action_items) {
    if (!is_action_item(item)) continue;
    if (!lines.empty()) lines.push_back('\n');
    lines.append(fmt::format("- [ ] {}", item));
  }
  // Tested after the filter, so a meeting whose stored items were all rejected gets the same
  // sentence as one without items.
  return lines.empty() ? std::string(kNoActionItems) : lines;
}

std::vector<NoteSection> custom_notes(const Meeting& meeting) {
  // `local_notes` is a std::map over std::string, so it already iterates in byte order
  // of the keys ("a" before "ab" before "b").
  std::vector<NoteSection> sections;
  // Counts only the notes that are shown under a number, so there are no gaps. With "a" and "c"
  // filled and "b" blank, "a" is "Custom note 1" and "c" is "Custom note 2"; once "b" gets text,
  // "c" moves to 3.
  std::size_t counter = 0;
  for (const auto& [key, text] : meeting.local_notes) {
    // These three keys are not custom notes; without this test the summary and the action items
    // would appear a second time in notes.md.
    if (key == kSummaryNoteKey || key == kActionItemsNoteKey || key == kMeetingTitleNoteKey) continue;
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) continue;
    std::string title = key == kCustomNoteKey ? std::string("Notes") : fmt::format("Custom note {}", ++counter);
    sections.push_back({std::move(title), std::string(trimmed)});
  }
  return sections;
}

std::string export_transcript_text(std::string_view transcript, const std::vector<TranscriptSegment>& segments) {
  const bool any_speaker =
      std::any_of(segments.begin(), segments.end(), [](const TranscriptSegment& s) { return s.speaker.has_value(); });
  // A single labelled segment is enough to switch to paragraphs built from the segments. With
  // none, the segments are ignored and the stored transcript is used.
  if (!any_speaker) return std::string(transcript.empty() ? kNoTranscript : transcript);
  std::string text;
  for (const TranscriptSegment& segment : segments) {
    const std::string_view paragraph = trim(segment.text);
    if (paragraph.empty()) continue;
    if (!text.empty()) text.append("\n\n");
    if (segment.speaker)
      text.append(fmt::format("{}: {}", *segment.speaker, paragraph));
    else
      text.append(paragraph);
  }
  return text;
}

// True also covers the cases with nothing to do, such as a missing folder. The start-up pass
// depends on this: it then clears the mark instead of trying again at every start.
bool write_meeting_text_files(Connection& db, std::string_view meeting_id) {
  const std::optional<Meeting> meeting = query_meeting(db, meeting_id);
  if (!meeting) return true;
  const std::optional<fs::path> folder = meeting_folder_path(db, *meeting);
  if (!folder) return true;
  // Only an existing folder gets files: a removed folder is not brought back.
  if (!is_existing_folder(*folder)) return true;

  bool all_written = true;
  // A failed query counts as no segments, so the file falls back to the stored transcript.
  const std::vector<TranscriptSegment> segments =
      query_transcript_segments(db, meeting_id).value_or(std::vector<TranscriptSegment>{});
  if (!is_blank(meeting->transcript) || !segments.empty()) {
    if (auto written = write_file_atomic(*folder / kTranscriptFileName, transcript_file_text(*meeting, segments));
        !written) {
      log_warn(kLogMeeting, "Failed to write transcript.txt for meeting {}: {}", meeting->id, written.error().os_error);
      all_written = false;
    }
  }

  // `summary` is a view into this string, so the string has to stay alive until the notes text is
  // built.
  const std::string summary_text = summary_note(*meeting);
  const std::string_view summary = trim(summary_text);
  const std::string* action_items = present_note(*meeting, kActionItemsNoteKey);
  const std::vector<NoteSection> sections = custom_notes(*meeting);
  // Returns the collected result and not plain true, so a failed transcript write is still
  // reported when there are no notes to write.
  if (meeting->highlights.empty() && summary.empty() && !action_items && sections.empty()) return all_written;
  if (auto written =
          write_file_atomic(*folder / kNotesFileName, notes_file_text(*meeting, summary, action_items, sections));
      !written) {
    log_warn(kLogMeeting, "Failed to write notes.md for meeting {}: {}", meeting->id, written.error().os_error);
    return false;
  }
  return all_written;
}

// The list is complete before any caller works on it, so no mark is deleted while this query is
// still stepping. A failed query or step just shortens the list; the marks themselves stay in the
// table.
std::vector<std::string> meetings_with_stale_text_files(Connection& db) {
  std::vector<std::string> ids;
  auto select = db.prepare(kStaleMeetingsSql);
  while (select && select->step().value_or(false)) ids.push_back(text_or_empty(*select, 0));
  return ids;
}

void rewrite_stale_text_files(Connection& db, std::string_view meeting_id) {
  const std::optional<Meeting> meeting = query_meeting(db, meeting_id);
  if (meeting && (meeting->status == kMeetingRecording || meeting->status == kMeetingProcessing)) return;
  if (meeting && !write_meeting_text_files(db, meeting_id)) return;
  // Clearing comes after the write, so a stop between the two only means the files are written
  // once more at the next start. A failed delete has the same effect.
  if (auto cleared = run_statement(db, kClearStaleSql, meeting_id); !cleared)
    log_warn(kLogMeeting, "Could not clear the text file mark of meeting {}: {}", meeting_id, cleared.error().message);
}

}  // namespace tovalmie
