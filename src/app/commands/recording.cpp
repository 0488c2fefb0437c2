// The recording commands: start and stop, processing, live levels, the receipt of a
// stopped recording, audio import, the microphone test and audio retention. The bodies
// adapt the page's arguments and replies; the work is in app/recording_workers.h.
#include "app/commands/area.h"
#include "app/playback_setup.h"
#include "app/recording_workers.h"
#include "meeting/jobs.h"
#include "meeting/page_json.h"
#include "recording/recording_session.h"

namespace tovalmie {
namespace {

using K = ArgKind;

CommandReply meeting_reply(std::expected<Meeting, std::string> meeting) {
  if (!meeting) return std::unexpected(std::move(meeting.error()));
  return serialize_meeting(*meeting);
}

// A new meeting's folder: the page plays it once stopped, also where its recording
// folder is not opened whole.
CommandReply new_meeting_reply(const CommandContext& context, std::expected<Meeting, std::string> meeting) {
  if (meeting) allow_meeting_playback(context.shell, *meeting);
  return meeting_reply(std::move(meeting));
}

CommandReply start_meeting_recording_command(const CommandContext& context, const CommandArgs& args) {
  auto started =
      start_recording_worker(*context.state, context.shell, args.text("title"), args.optional_text("microphoneName"));
  if (started) watch_recording_writers(context.state, context.shell);
  return new_meeting_reply(context, std::move(started));
}

CommandReply stop_meeting_recording_command(const CommandContext& context, const CommandArgs&) {
  return meeting_reply(finish_recording_worker(*context.state, context.shell));
}

// Absent or null `allowLowMemory` counts as false.
CommandReply retry_meeting_processing_command(const CommandContext& context, const CommandArgs& args) {
  return meeting_reply(retry_processing_worker(*context.state, context.shell, args.text("id"),
                                               args.optional_boolean("allowLowMemory").value_or(false)));
}

CommandReply cancel_meeting_processing_command(const CommandContext& context, const CommandArgs& args) {
  return json_reply(request_processing_cancel(*context.state, args.text("id")));
}

// Only tries the library lock: a start or stop holds it for seconds, and the page polls
// this several times a second.
CommandReply get_meeting_audio_levels_command(const CommandContext& context, const CommandArgs&) {
  return serialize_recording_levels(read_recording_levels(context.state->library));
}

CommandReply is_meeting_recording_command(const CommandContext& context, const CommandArgs&) {
  return json_reply(query_recording_active(*context.state));
}

// Null when the meeting has no receipt.
CommandReply get_recording_check_command(const CommandContext& context, const CommandArgs& args) {
  auto check = load_recording_check(*context.state, args.text("id"));
  if (!check) return std::unexpected(std::move(check.error()));
  if (!*check) return "null";
  return serialize_recording_check(**check);
}

CommandReply import_audio_file_command(const CommandContext& context, const CommandArgs& args) {
  return new_meeting_reply(context,
                           run_audio_import(*context.state, context.shell, std::filesystem::path(args.text("path"))));
}

CommandReply start_mic_test_command(const CommandContext& context, const CommandArgs& args) {
  return null_reply(open_mic_test_in_slot(*context.state, args.optional_text("microphoneName")));
}

CommandReply stop_mic_test_command(const CommandContext& context, const CommandArgs&) {
  stop_microphone_test(*context.state);
  return "null";
}

// A 32-bit float; null when the level is not a finite number.
CommandReply get_mic_test_level_command(const CommandContext& context, const CommandArgs&) {
  JsonWriter writer;
  if (const auto level = read_microphone_test_level(*context.state))
    writer.value_f32(*level);
  else
    writer.null();
  return writer.take();
}

CommandReply apply_audio_retention_command(const CommandContext& context, const CommandArgs&) {
  return json_reply(run_audio_retention(*context.state));
}

}  // namespace

AreaCommands recording_commands() {
  return {
      // Opens the devices and the track files: seconds, under the library lock.
      {worker_row("start_meeting_recording", {{"title", K::Text}, {"microphoneName", K::OptionalText}},
                  "Meeting recorder", WorkerEnd::Stopped),
       start_meeting_recording_command},
      // Stops the devices, then waits for and runs processing: minutes. A moment marked
      // just before the stop is kept.
      {touching_meetings(worker_row("stop_meeting_recording", {}, "Meeting processing", WorkerEnd::Stopped)),
       stop_meeting_recording_command},
      // Processing again: minutes.
      {touching_meetings(worker_row("retry_meeting_processing",
                                    {{"id", K::Text}, {"allowLowMemory", K::OptionalBoolean}}, "Meeting processing",
                                    WorkerEnd::Stopped)),
       retry_meeting_processing_command},
      // Sets a flag; two short locks, one at a time.
      {main_row("cancel_meeting_processing", {{"id", K::Text}}), cancel_meeting_processing_command},
      // Reads the level cells without waiting for the library lock.
      {main_row("get_meeting_audio_levels"), get_meeting_audio_levels_command},
      // One field under the library lock, never held long by a reader.
      {main_row("is_meeting_recording"), is_meeting_recording_command},
      // A library query, which may wait for the library lock.
      {worker_row("get_recording_check", {{"id", K::Text}}, "", WorkerEnd::Failed), get_recording_check_command},
      // Decodes, resamples and processes a whole file: minutes.
      {worker_row("import_audio_file", {{"path", K::Text}}, "Audio import", WorkerEnd::Stopped),
       import_audio_file_command},
      // Opens the microphone: may take a second.
      {worker_row("start_mic_test", {{"microphoneName", K::OptionalText}}, "Microphone test", WorkerEnd::Failed),
       start_mic_test_command},
      // Drops the running test: its stream's release is quick.
      {main_row("stop_mic_test"), stop_mic_test_command},
      // Reads a level cell under the test's short lock.
      {main_row("get_mic_test_level"), get_mic_test_level_command},
      // Walks every meeting folder and deletes audio.
      {touching_meetings(worker_row("apply_audio_retention", {}, "Audio retention", WorkerEnd::Stopped)),
       apply_audio_retention_command},
  };
}

}  // namespace tovalmie
