// The live health of one recording track, which the level query ("get_meeting_audio_levels")
// reports per track, and its JSON form.
//
// Threads: any thread, no lock; the counters are atomics that the track's writer and
// capture keep updating, so two reads may differ.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "audio/track_writer.h"
#include "util/json.h"

namespace tovalmie {

struct TrackHealth {
  double written_seconds = 0.0;
  double write_age_seconds = 0.0;            // since the last flush, at least 0
  std::optional<double> signal_age_seconds;  // none until a signal has been seen
  std::uint64_t dropped_samples = 0;
  bool write_failed = false;
  bool capture_failed = false;

  bool operator==(const TrackHealth&) const = default;
};

// A track's health `elapsed_seconds` after the recording's start, from its counters:
// `written_samples` / max(rate, 1) seconds; ages measured back from `elapsed_seconds`
// and never below 0; no signal age while no sound was seen.
TrackHealth track_health(const TrackStats& stats, std::uint32_t sample_rate, double elapsed_seconds);

// {"written_seconds", "write_age_seconds", "signal_age_seconds", "dropped_samples",
// "write_failed", "capture_failed"} in that order; a non-finite float is null.
void write_json(JsonWriter& writer, const TrackHealth& health);

// `key` ("microphone_health" or "system_health"), then the health or null.
void serialize_track_health_field(JsonWriter& writer, std::string_view key, const std::optional<TrackHealth>& health);

}  // namespace tovalmie
