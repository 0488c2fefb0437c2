/*
 * Turns meetings and transcript segments into JSON along two separate routes. The `write_json`
 * overloads stream fields straight into a `JsonWriter`, while the `*_to_value` functions build an
 * `nlohmann::json` tree for callers that need a value rather than text. Both routes name a
 * segment's fields alike, so a field added to one has to be added to the other by hand. No state
 * is kept between calls.
 */
#include "meeting/page_json.h"

#include <cmath>

namespace tovalmie {

namespace {

// NaN and infinity have no JSON form, so they become a real null in the tree: 12.5 stays 12.5,
// while a NaN reads as null before the tree is ever written out.
nlohmann::json number_value(double number) {
  if (!std::isfinite(number)) return nullptr;
  return number;
}

}  // namespace

// The order of these calls is the order of the keys in the text. The meeting list promises the
// same bytes from its own writer, so a field added, moved or renamed here must change there too.
void write_json(JsonWriter& writer, const Meeting& meeting) {
  writer.begin_object();
  write_text_compact(writer, "id", meeting.id);
  write_text_compact(writer, "title", meeting.title);
  write_text_compact(writer, "status", meeting.status);
  write_text_compact(writer, "started_at", meeting.started_at);
  writer.field("ended_at", meeting.ended_at);
  writer.field("duration_seconds", meeting.duration_seconds);
  write_text_compact(writer, "microphone_path", meeting.microphone_path);
  write_text_compact(writer, "system_audio_path", meeting.system_audio_path);
  writer.field("mixed_audio_path", meeting.mixed_audio_path);
  write_text_compact(writer, "transcript", meeting.transcript);
  write_text_compact(writer, "summary", meeting.summary);
  write_string_list_compact(writer, "action_items", meeting.action_items);
  write_note_map_compact(writer, meeting.local_notes);
  writer.field("processing_error", meeting.processing_error);
  write_text_compact(writer, "created_at", meeting.created_at);
  writer.field("template_id", meeting.template_id);
  writer.field("transcription_model", meeting.transcription_model);
  writer.field("language", meeting.language);
  writer.field("auto_summary", meeting.auto_summary);
  write_highlights_compact(writer, meeting.highlights);
  writer.end_object();
}

void write_json(JsonWriter& writer, const TranscriptSegment& segment) {
  writer.begin_object();
  writer.field("start_seconds", segment.start_seconds);
  writer.field("end_seconds", segment.end_seconds);
  write_text_compact(writer, "text", segment.text);
  writer.field("speaker", segment.speaker);
  writer.end_object();
}

std::string serialize_meeting(const Meeting& meeting) { return to_compact_json(meeting); }

std::string segments_to_json(const std::vector<TranscriptSegment>& segments) { return to_compact_json(segments); }

std::string serialize_string_list(const std::vector<std::string>& items) { return to_compact_json(items); }

std::string serialize_note_map(const std::map<std::string, std::string>& notes) { return to_compact_json(notes); }

std::string serialize_highlights(const std::vector<double>& highlights) { return to_compact_json(highlights); }

void write_string_list_compact(JsonWriter& writer, std::string_view key, const std::vector<std::string>& items) {
  writer.field(key, items);
}

void write_highlights_compact(JsonWriter& writer, const std::vector<double>& highlights) {
  writer.field("highlights", highlights);
}

// A `std::map` iterates in key order, so equal notes give equal text whatever order they were
// added in.
void write_note_map_compact(JsonWriter& writer, const std::map<std::string, std::string>& notes) {
  writer.field("local_notes", notes);
}

void write_text_compact(JsonWriter& writer, std::string_view key, std::string_view text) { writer.field(key, text); }

// `nlohmann::json` objects sort their keys, so this dumps as end_seconds, speaker, start_seconds,
// text, not in the order `write_json` uses; the two texts can't be compared byte for byte.
nlohmann::json segment_to_value(const TranscriptSegment& segment) {
  nlohmann::json value = nlohmann::json::object();
  value["start_seconds"] = number_value(segment.start_seconds);
  value["end_seconds"] = number_value(segment.end_seconds);
  value["text"] = segment.text;
  // The key stays present, as null, for a segment without a speaker.
  value["speaker"] = segment.speaker ? nlohmann::json(*segment.speaker) : nlohmann::json(nullptr);
  return value;
}

nlohmann::json segments_to_value(const std::vector<TranscriptSegment>& segments) {
  // Starting from an explicit array makes no segments give [], where a default value would be
  // null.
  nlohmann::json value = nlohmann::json::array();
  for (const TranscriptSegment& segment : segments) value.push_back(segment_to_value(segment));
  return value;
}

// Invalid UTF-8 is accepted here and throws only when the value is dumped with the library's
// default settings.
nlohmann::json string_value(std::string_view text) { return nlohmann::json(std::string(text)); }

// The event carries the whole meeting, transcript included, so its cost grows with the
// transcript's length.
std::expected<void, std::string> emit_meeting_state_changed(const Shell& shell, const Meeting& meeting) {
  return emit_event(shell, kMeetingStateChangedEvent, serialize_meeting(meeting));
}

}  // namespace tovalmie
