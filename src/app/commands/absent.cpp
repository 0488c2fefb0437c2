// The commands of the features this version does not have (speaker labelling, AI notes,
// calendars, meeting detection). They stay so that the page keeps working: status
// queries answer fixed records that say "unavailable", actions answer fixed texts, the
// cancels set their flags. Only the speaker-labelling state and its cancel do real work
// (meeting/speaker_jobs.h). None of them changes the settings or a meeting.
#include "app/commands.h"
#include "meeting/speaker_jobs.h"
#include "settings/settings.h"
#include "util/json.h"

namespace tovalmie {
namespace {

constexpr std::string_view kRetired = "Automatic speaker labeling and local AI notes are no longer available";
constexpr std::string_view kNoOutlook = "Outlook Calendar was not compiled into this build";
constexpr std::string_view kSpeakerDownloadKey = "speaker-detection";

CommandBody fails_with(std::string_view text) {
  return [text](const CommandArgs&) -> CommandReply { return std::unexpected(std::string(text)); };
}

CommandBody answers(std::string json) {
  return [json = std::move(json)](const CommandArgs&) -> CommandReply { return json; };
}

// The three status records: every feature off and unavailable.
std::string detection_status() {
  JsonWriter w;
  w.begin_object().field("compiled", false).field("supported", false).field("enabled", false);
  w.field("stage", "unavailable").field("platform", "linux").field("audioAttributionAvailable", false).end_object();
  return w.take();
}

std::string calendar_status() {
  JsonWriter w;
  w.begin_object().field("compiled", false).field("supported", false).field("enabled", false);
  w.field("stage", "unavailable").field("platform", "linux").end_object();
  return w.take();
}

std::string outlook_status() {
  JsonWriter w;
  w.begin_object().field("compiled", false).field("supported", false).field("enabled", false).field("connected", false);
  w.field("stage", "unavailable").field("accountType", "personal_microsoft").end_object();
  return w.take();
}

// Notes are always off in this version (normalisation keeps them off), so a known note
// key gets the switched-off answer.
CommandReply generate_meeting_note(AppState& state, const CommandArgs& args) {
  bool notes_enabled = false;
  {
    auto settings = state.settings.lock();
    if (!is_known_note_key(settings->meeting_custom_prompts, args.text("actionId")))
      return std::unexpected("Unknown note type");
    notes_enabled = settings->meeting_local_notes_enabled;
  }
  if (!notes_enabled) return std::unexpected("AI notes are turned off in Settings");
  return std::unexpected(std::string(kRetired));
}

}  // namespace

std::expected<void, std::string> register_absent_area(Dispatcher& dispatcher, const CommandContext& context) {
  auto state = context.state;
  auto registry = context.download_registry;
  const Shell shell = context.shell;
  const std::pair<std::string_view, CommandBody> bodies[] = {
      {"get_speaker_detection_status", fails_with(kRetired)},
      {"download_speaker_detection_models", fails_with(kRetired)},
      {"cancel_speaker_detection_download",
       [registry](const CommandArgs&) -> CommandReply {
         return to_compact_json(request_download_cancel(*registry, kSpeakerDownloadKey));
       }},
      {"start_speaker_labeling", fails_with(kRetired)},
      {"cancel_speaker_labeling",
       [state, shell](const CommandArgs& args) -> CommandReply {
         cancel_speaker_labeling(*state, shell, args.text("meetingId"));
         return "null";
       }},
      {"speaker_labeling_state",
       [state](const CommandArgs&) -> CommandReply { return speaker_labeling_state(*state); }},
      {"generate_meeting_note",
       [state](const CommandArgs& args) -> CommandReply { return generate_meeting_note(*state, args); }},
      {"cancel_meeting_note",
       [state](const CommandArgs&) -> CommandReply {
         state->note_cancel->store(true);
         return "null";
       }},
      {"get_meeting_detection_status", answers(detection_status())},
      {"get_meeting_detection_diagnostics", fails_with("Meeting detection was not compiled into this build")},
      {"get_calendar_integration_status", answers(calendar_status())},
      {"get_calendar_integration_diagnostics", fails_with("Calendar integration was not compiled into this build")},
      {"request_calendar_access", fails_with("Calendar access is not available in this build")},
      {"list_upcoming_calendar_events", fails_with("Calendar events are not available in this build")},
      {"get_outlook_calendar_status", answers(outlook_status())},
      {"start_outlook_calendar_sign_in", fails_with(kNoOutlook)},
      {"complete_outlook_calendar_sign_in", fails_with(kNoOutlook)},
      {"disconnect_outlook_calendar", fails_with(kNoOutlook)},
      {"list_upcoming_outlook_events", fails_with(kNoOutlook)},
  };
  for (const auto& [name, body] : bodies)
    if (auto done = register_command(dispatcher, name, body); !done) return done;
  return {};
}

}  // namespace tovalmie
