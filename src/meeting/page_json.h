// The JSON forms of the records the page receives, and the emitters of the shared
// events ("meeting-state-changed", "update-available" and one-string events).
//
// Every text is compact, keys in the order the record lists its fields, absent values
// and non-finite floats as null (util/json.h holds the number and escaping rules).
// Value trees built for event payloads (`segment_to_value`, ...) keep their keys in
// byte order, the order nlohmann::json sorts them in.
//
// The two emitters send through core/events.h, which checks the name first; every
// failure is returned and callers drop it.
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

// Live health of one recording track, computed by the level query from the track
// writer's counters.
struct TrackHealth {
  double written_seconds = 0.0;
  double write_age_seconds = 0.0;             // since the last flush, at least 0
  std::optional<double> signal_age_seconds;   // none until a signal has been seen
  std::uint64_t dropped_samples = 0;
  bool write_failed = false;
  bool capture_failed = false;

  bool operator==(const TrackHealth&) const = default;
};

// The update check's result.
struct UpdateStatus {
  bool update_available = false;
  std::string latest_version;
  std::string description;
  std::string current_version;
  bool managed_by_store = false;

  bool operator==(const UpdateStatus&) const = default;
};

// The status record of the retired speaker-model download.
struct SpeakerModelStatus {
  bool downloaded = false;
  bool is_downloading = false;
  std::uint64_t size_bytes = 0;
  std::uint64_t installed_bytes = 0;

  bool operator==(const SpeakerModelStatus&) const = default;
};

inline constexpr std::string_view kMeetingStateChangedEvent = "meeting-state-changed";
inline constexpr std::string_view kUpdateAvailableEvent = "update-available";

// Record writers, found by JsonWriter::value.
void write_json(JsonWriter& writer, const Meeting& meeting);
void write_json(JsonWriter& writer, const TranscriptSegment& segment);
void write_json(JsonWriter& writer, const TrackHealth& health);
void write_json(JsonWriter& writer, const UpdateStatus& status);
void write_json(JsonWriter& writer, const SpeakerModelStatus& status);

// Whole texts.
std::string serialize_meeting(const Meeting& meeting);
std::string segments_to_json(const std::vector<TranscriptSegment>& segments);  // "[]" when empty
// Also the stored forms of `action_items`, `local_notes` and `highlights`.
std::string serialize_string_list(const std::vector<std::string>& items);
std::string serialize_note_map(const std::map<std::string, std::string>& notes);
std::string serialize_highlights(const std::vector<double>& highlights);
std::string serialize_update_status(const UpdateStatus& status);
std::string serialize_speaker_model_status(const SpeakerModelStatus& status);

// Field writers: the key, then the value.
void write_string_list_compact(JsonWriter& writer, std::string_view key, const std::vector<std::string>& items);
void write_highlights_compact(JsonWriter& writer, const std::vector<double>& highlights);  // key "highlights"
void write_note_map_compact(JsonWriter& writer, const std::map<std::string, std::string>& notes);  // "local_notes"
void write_text_compact(JsonWriter& writer, std::string_view key, std::string_view text);
// `key` is "microphone_health" or "system_health"; none writes null.
void serialize_track_health_field(JsonWriter& writer, std::string_view key, const std::optional<TrackHealth>& health);

// Value trees for payloads that callers assemble themselves. Keys in byte order:
// end_seconds, speaker, start_seconds, text. A non-finite time is null.
nlohmann::json segment_to_value(const TranscriptSegment& segment);
nlohmann::json segments_to_value(const std::vector<TranscriptSegment>& segments);
nlohmann::json string_value(std::string_view text);

std::expected<void, std::string> emit_meeting_state_changed(const Shell& shell, const Meeting& meeting);
std::expected<void, std::string> emit_update_available(const Shell& shell, const UpdateStatus& status);

}  // namespace tovalmie
