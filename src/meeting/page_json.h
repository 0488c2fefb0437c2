// The JSON forms of the meeting records the page receives (a meeting, its segments and
// the lists and maps inside it), and the emitter of "meeting-state-changed".
//
// Every text is compact, keys in the order the record lists its fields, absent values
// and non-finite floats as null (util/json.h holds the number and escaping rules).
// Value trees built for event payloads (`segment_to_value`, ...) keep their keys in
// byte order, the order nlohmann::json sorts them in.
//
// The emitter sends through core/events.h, which checks the name first; a failure is
// returned and callers drop it.
//
// Threads: everything here may be called from any thread and needs no lock; callers
// emit the record they have already read.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/shell.h"
#include "meeting/records.h"
#include "util/json.h"

namespace tovalmie {

inline constexpr std::string_view kMeetingStateChangedEvent = "meeting-state-changed";

// Record writers, found by JsonWriter::value.
void write_json(JsonWriter& writer, const Meeting& meeting);
void write_json(JsonWriter& writer, const TranscriptSegment& segment);

// Whole texts.
std::string serialize_meeting(const Meeting& meeting);
std::string segments_to_json(const std::vector<TranscriptSegment>& segments);  // "[]" when empty
// Also the stored forms of `action_items`, `local_notes` and `highlights`.
std::string serialize_string_list(const std::vector<std::string>& items);
std::string serialize_note_map(const std::map<std::string, std::string>& notes);
std::string serialize_highlights(const std::vector<double>& highlights);

// Field writers: the key, then the value.
void write_string_list_compact(JsonWriter& writer, std::string_view key, const std::vector<std::string>& items);
void write_highlights_compact(JsonWriter& writer, const std::vector<double>& highlights);  // key "highlights"
void write_note_map_compact(JsonWriter& writer, const std::map<std::string, std::string>& notes);  // "local_notes"
void write_text_compact(JsonWriter& writer, std::string_view key, std::string_view text);

// Value trees for payloads that callers assemble themselves. Keys in byte order:
// end_seconds, speaker, start_seconds, text. A non-finite time is null.
nlohmann::json segment_to_value(const TranscriptSegment& segment);
nlohmann::json segments_to_value(const std::vector<TranscriptSegment>& segments);
nlohmann::json string_value(std::string_view text);

std::expected<void, std::string> emit_meeting_state_changed(const Shell& shell, const Meeting& meeting);

}  // namespace tovalmie
