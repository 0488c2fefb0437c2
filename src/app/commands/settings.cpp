// The settings commands: the settings record, the audio inputs and a meeting's own
// preferences.
#include "app/commands/area.h"
#include "settings/settings.h"

namespace tovalmie {
namespace {

using K = ArgKind;

// Holds the settings lock only for the copy.
CommandReply get_settings(const CommandContext& context, const CommandArgs&) {
  const Settings copy = clone_settings(*context.state->settings.lock());
  return settings_reply(copy);
}

}  // namespace

AreaCommands settings_commands() {
  return {
      // Hands the address to the desktop, which returns at once.
      {main_row("open_url", {{"url", K::Text}})},
      // A copy under the settings lock: quick.
      {main_row("get_settings"), get_settings},
      // Changes the record and saves it under the settings lock: one small file.
      {main_row("update_settings", {{"updates", K::AnyJson}})},
      // Asks the sound server for its sources: answered within milliseconds.
      {main_row("get_audio_inputs")},
      // One row of the library.
      {main_row("update_meeting_preferences", {{"id", K::Text},
                                               {"templateId", K::OptionalText},
                                               {"transcriptionModel", K::OptionalText},
                                               {"language", K::OptionalText},
                                               {"autoSummary", K::Boolean}})},
  };
}

}  // namespace tovalmie
