// The settings commands: the settings record and its update, the audio inputs, a
// meeting's own preferences and the page's outside links.
#include "settings/settings.h"
#include "app/commands/area.h"
#include "app/desktop_open.h"
#include "app/settings_update.h"
#include "audio/inputs.h"
#include "meeting/edits.h"
#include "meeting/page_json.h"

namespace tovalmie {
namespace {

using K = ArgKind;

CommandReply open_url_command(const CommandContext& context, const CommandArgs& args) {
  return null_reply(open_url(context.shell, args.text("url")));
}

// Holds the settings lock only for the copy.
CommandReply get_settings_command(const CommandContext& context, const CommandArgs&) {
  const Settings copy = clone_settings(*context.state->settings.lock());
  return settings_reply(copy);
}

CommandReply update_settings_command(const CommandContext& context, const CommandArgs& args) {
  return settings_reply(update_settings(*context.state, context.shell, args.json("updates")));
}

CommandReply get_audio_inputs_command(const CommandContext&, const CommandArgs&) {
  return serialize_audio_inputs(list_audio_inputs());
}

CommandReply update_meeting_preferences_command(const CommandContext& context, const CommandArgs& args) {
  auto meeting = set_meeting_preferences(*context.state, args.text("id"), args.optional_text("templateId"),
                                         args.optional_text("transcriptionModel"), args.optional_text("language"),
                                         args.boolean("autoSummary"));
  if (!meeting) return std::unexpected(std::move(meeting.error()));
  return serialize_meeting(*meeting);
}

}  // namespace

AreaCommands settings_commands() {
  return {
      // Hands the address to the desktop, which returns at once.
      {main_row("open_url", {{"url", K::Text}}), open_url_command},
      // A copy under the settings lock: quick.
      {main_row("get_settings"), get_settings_command},
      // Changes the record and saves it under the settings lock: one small file.
      {main_row("update_settings", {{"updates", K::AnyJson}}), update_settings_command},
      // Asks the sound server for its sources: answered within milliseconds, and given
      // up after 2 s when the server does not answer.
      {main_row("get_audio_inputs"), get_audio_inputs_command},
      // One row of the library.
      {touching_meetings(main_row("update_meeting_preferences", {{"id", K::Text},
                                                                 {"templateId", K::OptionalText},
                                                                 {"transcriptionModel", K::OptionalText},
                                                                 {"language", K::OptionalText},
                                                                 {"autoSummary", K::Boolean}})),
       update_meeting_preferences_command},
  };
}

}  // namespace tovalmie
