/*
 * Turns a meeting and its segments into subtitle text or a JSON document. Both subtitle formats go
 * through one renderer, which branches only on the header, cue numbers, decimal separator and
 * speaker notation. The JSON side first builds a value tree, with absent strings and non-finite
 * numbers as null, and turns it into text in one last step.
 */
#include "meeting/export_captions.h"

#include <cmath>

#include <fmt/format.h>

#include "meeting/page_json.h"
#include "meeting/text_files.h"
#include "util/json.h"
#include "util/text.h"

namespace tovalmie {

namespace {

enum class Captions { Srt, Vtt };

// Rounds once, before splitting, so a carry reaches every field: 59.9996 becomes 60000 ms and
// prints as 00:01:00,000, never as 60 seconds. Likewise 3661.5 gives 3661500 ms, a total of 3661
// s, and 01:01:01,500.
std::string cue_stamp(double seconds, char separator) {
  // Milliseconds rounded halves up; +inf and huge values give the largest count.
  const std::uint64_t millis = rounded_seconds(seconds * 1000.0);
  const std::uint64_t total = millis / 1000;
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", total / 3600, total / 60 % 60, total % 60, separator,
                     millis % 1000);
}

// An empty segment list gives an empty string for SRT and the header alone for WebVTT.
std::string render_captions(const std::vector<TranscriptSegment>& segments, Captions kind) {
  const char separator = kind == Captions::Srt ? ',' : '.';
  std::string out = kind == Captions::Vtt ? "WEBVTT\n\n" : "";
  std::size_t number = 0;
  for (const TranscriptSegment& segment : segments) {
    if (kind == Captions::Srt) out += fmt::format("{}\n", ++number);
    out += cue_stamp(segment.start_seconds, separator);
    out += " --> ";
    out += cue_stamp(segment.end_seconds, separator);
    out += '\n';
    const std::string_view text = trim(segment.text);
    if (!segment.speaker) out += text;
    else if (kind == Captions::Srt) out += fmt::format("{}: {}", *segment.speaker, text);
    else out += fmt::format("<v {}>{}", *segment.speaker, text);
    // The first break ends the text line and the second leaves the blank line that closes a cue in
    // both formats.
    out += "\n\n";
  }
  return out;
}

// Keeps absent and empty apart: no value becomes null, while an empty string stays "".
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json finite_or_null(double number) { return std::isfinite(number) ? nlohmann::json(number) : nullptr; }

}  // namespace

std::string render_meeting_srt(const std::vector<TranscriptSegment>& segments) {
  return render_captions(segments, Captions::Srt);
}

std::string render_meeting_vtt(const std::vector<TranscriptSegment>& segments) {
  return render_captions(segments, Captions::Vtt);
}

nlohmann::json meeting_export_value(const Meeting& meeting) {
  nlohmann::json highlights = nlohmann::json::array();
  // A non-finite highlight keeps its place as null, so 1.5 and NaN become [1.5, null] and the
  // count is unchanged.
  for (double highlight : meeting.highlights) highlights.push_back(finite_or_null(highlight));
  // nlohmann reads this list as an object only because each entry is a pair starting with a
  // string; one entry of another shape would turn the whole value into an array. A new Meeting
  // field is not exported until it is added here.
  return {
      {"action_items", meeting.action_items},
      {"auto_summary", meeting.auto_summary},
      {"created_at", meeting.created_at},
      {"duration_seconds", finite_or_null(meeting.duration_seconds)},
      {"ended_at", optional_text(meeting.ended_at)},
      {"highlights", std::move(highlights)},
      {"id", meeting.id},
      {"language", optional_text(meeting.language)},
      {"local_notes", meeting.local_notes},
      {"microphone_path", meeting.microphone_path},
      {"mixed_audio_path", optional_text(meeting.mixed_audio_path)},
      {"processing_error", optional_text(meeting.processing_error)},
      {"started_at", meeting.started_at},
      {"status", meeting.status},
      {"summary", meeting.summary},
      {"system_audio_path", meeting.system_audio_path},
      {"template_id", optional_text(meeting.template_id)},
      {"title", meeting.title},
      {"transcript", meeting.transcript},
      {"transcription_model", optional_text(meeting.transcription_model)},
  };
}

std::string render_meeting_json(const Meeting& meeting, const std::vector<TranscriptSegment>& segments) {
  nlohmann::json document = nlohmann::json::object();
  document["meeting"] = meeting_export_value(meeting);
  // The segments are written as passed, with no check that they belong to this meeting; the caller
  // must pair them.
  document["transcript_segments"] = segments_to_value(segments);
  return to_json_pretty(document);
}

}  // namespace tovalmie
