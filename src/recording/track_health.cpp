/*
 * Copies a track's atomic counters into a plain value and writes that value as JSON. Each counter
 * is loaded separately, so the fields may stem from slightly different moments.
 */
#include "recording/track_health.h"

#include <algorithm>

namespace tovalmie {

TrackHealth track_health(const TrackStats& stats, std::uint32_t sample_rate, double elapsed_seconds) {
  // At 12.5 seconds elapsed, a mark of 12000 ms gives an age of 0.5. A writer may set a mark after
  // the caller measured the elapsed time; 12600 ms then gives 0, not -0.1.
  const auto since = [elapsed_seconds](std::uint64_t ms) {
    return std::max(elapsed_seconds - static_cast<double>(ms) / 1000.0, 0.0);
  };
  TrackHealth health;
  // 96000 samples at 48000 Hz give 2 seconds; a rate of 0 is treated as 1 to avoid dividing by
  // zero.
  health.written_seconds = static_cast<double>(stats.written_samples.load(std::memory_order_relaxed)) /
                           std::max<std::uint32_t>(sample_rate, 1);
  health.write_age_seconds = since(stats.last_flush_ms.load(std::memory_order_relaxed));
  // 0 means no sound yet, not sound at the very start.
  if (const std::uint64_t signal_ms = stats.last_signal_ms.load(std::memory_order_relaxed); signal_ms != 0)
    health.signal_age_seconds = since(signal_ms);
  health.dropped_samples = stats.dropped_samples.load(std::memory_order_relaxed);
  health.write_failed = stats.write_failed.load(std::memory_order_relaxed);
  health.capture_failed = stats.capture_failed.load(std::memory_order_relaxed);
  return health;
}

void write_json(JsonWriter& writer, const TrackHealth& health) {
  writer.begin_object();
  writer.field("written_seconds", health.written_seconds);
  writer.field("write_age_seconds", health.write_age_seconds);
  writer.field("signal_age_seconds", health.signal_age_seconds);
  writer.field("dropped_samples", health.dropped_samples);
  writer.field("write_failed", health.write_failed);
  writer.field("capture_failed", health.capture_failed);
  writer.end_object();
}

void serialize_track_health_field(JsonWriter& writer, std::string_view key, const std::optional<TrackHealth>& health) {
  writer.field(key, health);
}

}  // namespace tovalmie
