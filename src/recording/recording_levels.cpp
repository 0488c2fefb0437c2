// The live level query: both level cells and each track's health, read without ever
// waiting for the library lock (a start or stop holds it for seconds).
#include <algorithm>

#include "audio/samples.h"
#include "recording/recording_session.h"

namespace tovalmie {

TrackHealth track_health(const TrackStats& stats, std::uint32_t sample_rate, double elapsed_seconds) {
  const auto since = [elapsed_seconds](std::uint64_t ms) {
    return std::max(elapsed_seconds - static_cast<double>(ms) / 1000.0, 0.0);
  };
  TrackHealth health;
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

std::optional<RecordingLevels> read_recording_levels(Guarded<LibraryState>& library, MonoTime now) {
  auto locked = library.try_lock();
  if (!locked) return std::nullopt;
  const LibraryState& state = **locked;
  RecordingLevels levels;
  levels.microphone = load_level(*state.mic_level);
  levels.system_audio = load_level(*state.system_level);
  if (!state.active_recording) return levels;

  const RecordingSession& session = *state.active_recording;
  const double elapsed = elapsed_seconds(session.recording_start, now);
  if (session.microphone_writer && session.microphone_writer->stats)
    levels.microphone_health = track_health(*session.microphone_writer->stats, session.microphone_rate, elapsed);
  if (session.system && session.system->writer.stats)
    levels.system_health = track_health(*session.system->writer.stats, session.system->sample_rate, elapsed);
  return levels;
}

std::string serialize_recording_levels(const std::optional<RecordingLevels>& levels) {
  if (!levels) return "null";
  JsonWriter writer;
  writer.begin_object();
  writer.key("microphone").value_f32(levels->microphone);
  writer.key("system_audio").value_f32(levels->system_audio);
  serialize_track_health_field(writer, "microphone_health", levels->microphone_health);
  serialize_track_health_field(writer, "system_health", levels->system_health);
  writer.end_object();
  return writer.take();
}

}  // namespace tovalmie
