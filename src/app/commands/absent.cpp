// The commands of features this version does not have (speaker labelling, note
// generation, meeting detection, calendars). They stay so that the page keeps working:
// status queries answer fixed records that say "unavailable", actions answer fixed
// texts, the cancels set their flags. Only the speaker-labelling state and its cancel do
// real work (meeting/speaker_jobs.h). None of them changes the settings or a meeting.
#include "app/commands/area.h"
#include "meeting/speaker_jobs.h"
#include "settings/settings.h"

namespace tovalmie {
namespace {

using K = ArgKind;

constexpr std::string_view kRetired = "Automatic speaker labeling and local AI notes are no longer available";
constexpr std::string_view kNoOutlook = "Outlook Calendar was not compiled into this build";
constexpr std::string_view kSpeakerDownloadKey = "speaker-detection";

CommandReply retired(const CommandContext&, const CommandArgs&) { return std::unexpected(std::string(kRetired)); }

CommandReply no_outlook(const CommandContext&, const CommandArgs&) { return std::unexpected(std::string(kNoOutlook)); }

CommandReply cancel_speaker_detection_download_command(const CommandContext& context, const CommandArgs&) {
  return json_reply(request_download_cancel(*context.download_registry, kSpeakerDownloadKey));
}

CommandReply cancel_speaker_labeling_command(const CommandContext& context, const CommandArgs& args) {
  cancel_speaker_labeling(*context.state, context.shell, args.text("meetingId"));
  return "null";
}

CommandReply speaker_labeling_state_command(const CommandContext& context, const CommandArgs&) {
  return speaker_labeling_state(*context.state);
}

// Notes are always off in this version (normalisation keeps them off), so a known note
// key gets the switched-off answer.
CommandReply generate_meeting_note_command(const CommandContext& context, const CommandArgs& args) {
  bool notes_enabled = false;
  {
    auto settings = context.state->settings.lock();
    if (!is_known_note_key(settings->meeting_custom_prompts, args.text("actionId")))
      return std::unexpected("Unknown note type");
    notes_enabled = settings->meeting_local_notes_enabled;
  }
  if (!notes_enabled) return std::unexpected("AI notes are turned off in Settings");
  return std::unexpected(std::string(kRetired));
}

CommandReply cancel_meeting_note_command(const CommandContext& context, const CommandArgs&) {
  context.state->note_cancel->store(true);
  return "null";
}

// The three status records: every feature off and unavailable.
CommandReply get_meeting_detection_status_command(const CommandContext&, const CommandArgs&) {
  JsonWriter w;
  w.begin_object().field("compiled", false).field("supported", false).field("enabled", false);
  w.field("stage", "unavailable").field("platform", "linux").field("audioAttributionAvailable", false).end_object();
  return w.take();
}

CommandReply get_calendar_integration_status_command(const CommandContext&, const CommandArgs&) {
  JsonWriter w;
  w.begin_object().field("compiled", false).field("supported", false).field("enabled", false);
  w.field("stage", "unavailable").field("platform", "linux").end_object();
  return w.take();
}

CommandReply get_outlook_calendar_status_command(const CommandContext&, const CommandArgs&) {
  JsonWriter w;
  w.begin_object().field("compiled", false).field("supported", false).field("enabled", false).field("connected", false);
  w.field("stage", "unavailable").field("accountType", "personal_microsoft").end_object();
  return w.take();
}

CommandReply get_meeting_detection_diagnostics_command(const CommandContext&, const CommandArgs&) {
  return std::unexpected("Meeting detection was not compiled into this build");
}

CommandReply get_calendar_integration_diagnostics_command(const CommandContext&, const CommandArgs&) {
  return std::unexpected("Calendar integration was not compiled into this build");
}

CommandReply request_calendar_access_command(const CommandContext&, const CommandArgs&) {
  return std::unexpected("Calendar access is not available in this build");
}

CommandReply list_upcoming_calendar_events_command(const CommandContext&, const CommandArgs&) {
  return std::unexpected("Calendar events are not available in this build");
}

}  // namespace

// Where each runs is the page's contract; the bodies themselves answer at once.
AreaCommands absent_commands() {
  return {
      {main_row("get_speaker_detection_status"), retired},
      // Nothing is downloaded or registered.
      {task_row("download_speaker_detection_models"), retired},
      {main_row("cancel_speaker_detection_download"), cancel_speaker_detection_download_command},
      // The arguments are decoded (a missing `redo` is still refused), then nothing is queued.
      {task_row("start_speaker_labeling", {{"meetingId", K::Text}, {"redo", K::Boolean}}), retired},
      // One job row under the library lock.
      {main_row("cancel_speaker_labeling", {{"meetingId", K::Text}}), cancel_speaker_labeling_command},
      // Two small reads under the library lock.
      {main_row("speaker_labeling_state"), speaker_labeling_state_command},
      {worker_row("generate_meeting_note", {{"meetingId", K::Text}, {"actionId", K::Text}, {"prompt", K::Text}}, "Note",
                  WorkerEnd::Failed),
       generate_meeting_note_command},
      {main_row("cancel_meeting_note"), cancel_meeting_note_command},
      {main_row("get_meeting_detection_status"), get_meeting_detection_status_command},
      {main_row("get_meeting_detection_diagnostics"), get_meeting_detection_diagnostics_command},
      {main_row("get_calendar_integration_status"), get_calendar_integration_status_command},
      {main_row("get_calendar_integration_diagnostics"), get_calendar_integration_diagnostics_command},
      {task_row("request_calendar_access"), request_calendar_access_command},
      // `hours` is decoded and not used.
      {worker_row("list_upcoming_calendar_events", {{"hours", K::OptionalCount}}, "Calendar query", WorkerEnd::Stopped),
       list_upcoming_calendar_events_command},
      {task_row("get_outlook_calendar_status"), get_outlook_calendar_status_command},
      {task_row("start_outlook_calendar_sign_in"), no_outlook},
      {task_row("complete_outlook_calendar_sign_in"), no_outlook},
      {task_row("disconnect_outlook_calendar"), no_outlook},
      {task_row("list_upcoming_outlook_events", {{"hours", K::OptionalCount}}), no_outlook},
  };
}

}  // namespace tovalmie
