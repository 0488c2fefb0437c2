// The recording commands: start and stop, processing, live levels, the receipt of a
// stopped recording, audio import, the microphone test and audio retention.
#include "app/commands/area.h"
#include "meeting/jobs.h"
#include "recording/recording_session.h"

namespace tovalmie {
namespace {

using K = ArgKind;

// Only tries the library lock: a start or stop holds it for seconds, and the page polls
// this several times a second.
CommandReply get_meeting_audio_levels(const CommandContext& context, const CommandArgs&) {
  return serialize_recording_levels(read_recording_levels(context.state->library));
}

CommandReply query_recording_active(const CommandContext& context, const CommandArgs&) {
  const bool recording = context.state->library.lock()->active_recording.has_value();
  return json_reply(recording);
}

// Null when the meeting has no receipt.
CommandReply load_recording_check(const CommandContext& context, const CommandArgs& args) {
  auto library = context.state->library.lock();
  auto check = query_recording_check(library->db, args.text("id"));
  if (!check) return std::unexpected(std::move(check.error()));
  if (!*check) return "null";
  return serialize_recording_check(**check);
}

}  // namespace

AreaCommands recording_commands() {
  return {
      // Opens the devices and the track files: seconds, under the library lock.
      {worker_row("start_meeting_recording", {{"title", K::Text}, {"microphoneName", K::OptionalText}},
                  "Meeting recorder", WorkerEnd::Stopped)},
      // Stops the devices, then waits for and runs processing: minutes.
      {worker_row("stop_meeting_recording", {}, "Meeting processing", WorkerEnd::Stopped)},
      // Processing again: minutes.
      {worker_row("retry_meeting_processing", {{"id", K::Text}, {"allowLowMemory", K::OptionalBoolean}},
                  "Meeting processing", WorkerEnd::Stopped)},
      // Sets a flag.
      {main_row("cancel_meeting_processing", {{"id", K::Text}})},
      // Reads the level cells without waiting for the library lock.
      {main_row("get_meeting_audio_levels"), get_meeting_audio_levels},
      // One field under the library lock, never held long by a reader.
      {main_row("is_meeting_recording"), query_recording_active},
      // A library query, which may wait for the library lock.
      {worker_row("get_recording_check", {{"id", K::Text}}, "", WorkerEnd::Failed), load_recording_check},
      // Decodes, resamples and processes a whole file: minutes.
      {worker_row("import_audio_file", {{"path", K::Text}}, "Audio import", WorkerEnd::Stopped)},
      // Opens the microphone: may take a second.
      {worker_row("start_mic_test", {{"microphoneName", K::OptionalText}}, "Microphone test", WorkerEnd::Failed)},
      // Drops the running test.
      {main_row("stop_mic_test")},
      // Reads a level cell.
      {main_row("get_mic_test_level")},
      // Walks every meeting folder and deletes audio.
      {worker_row("apply_audio_retention", {}, "Audio retention", WorkerEnd::Stopped)},
  };
}

}  // namespace tovalmie
