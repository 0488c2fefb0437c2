// The live level query: both level cells and each track's health, read without ever
// waiting for the library lock (a start or stop holds it for seconds).
#include "audio/samples.h"
#include "recording/recording_session.h"

namespace tovalmie {

// Takes a snapshot under one hold of the lock, so the levels and both healths belong to the same
// session state. The result holds values only and can be used after the lock is released.
std::optional<RecordingLevels> read_recording_levels(Guarded<LibraryState>& library, MonoTime now) {
  auto locked = library.try_lock();
  if (!locked) return std::nullopt;
  const LibraryState& state = **locked;
  RecordingLevels levels;
  levels.microphone = load_level(*state.mic_level);
  levels.system_audio = load_level(*state.system_level);
  // Without a recording the levels still go out, with both healths empty; that differs from the
  // empty result of a busy lock.
  if (!state.active_recording) return levels;

  const RecordingSession& session = *state.active_recording;
  const double elapsed = elapsed_seconds(session.recording_start, now);
  // A track without a writer or counters keeps an empty health.
  if (session.microphone_writer && session.microphone_writer->stats)
    levels.microphone_health = track_health(*session.microphone_writer->stats, session.microphone_rate, elapsed);
  if (session.system && session.system->writer.stats)
    levels.system_health = track_health(*session.system->writer.stats, session.system->sample_rate, elapsed);
  return levels;
}

std::string serialize_recording_levels(const std::optional<RecordingLevels>& levels) {
  // A busy lock thus reaches the page as "null", not as levels of zero.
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
