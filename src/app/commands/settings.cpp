// The settings commands: the record, its update, the microphone list, a meeting's
// preferences and the page's outside links. All run on the main thread.
#include "app/commands.h"
#include "app/desktop_open.h"
#include "app/settings_update.h"
#include "audio/inputs.h"
#include "meeting/edits.h"
#include "meeting/page_json.h"
#include "settings/settings.h"
#include "util/json.h"

namespace tovalmie {
namespace {

CommandReply null_reply(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return "null";
}

}  // namespace

std::expected<void, std::string> register_settings_area(Dispatcher& dispatcher, const CommandContext& context) {
  auto state = context.state;
  const Shell shell = context.shell;
  const std::pair<std::string_view, CommandBody> bodies[] = {
      {"update_settings",
       [state, shell](const CommandArgs& args) -> CommandReply {
         return settings_reply(update_settings(*state, shell, args.json("updates")));
       }},
      // Blocks the main thread for at most the sound server's probe limit (2 s).
      {"get_audio_inputs",
       [](const CommandArgs&) -> CommandReply { return serialize_audio_inputs(list_audio_inputs()); }},
      {"update_meeting_preferences",
       [state](const CommandArgs& args) -> CommandReply {
         auto meeting = set_meeting_preferences(*state, args.text("id"), args.optional_text("templateId"),
                                                args.optional_text("transcriptionModel"), args.optional_text("language"),
                                                args.boolean("autoSummary"));
         if (!meeting) return std::unexpected(std::move(meeting.error()));
         return serialize_meeting(*meeting);
       }},
      {"open_url", [shell](const CommandArgs& args) -> CommandReply { return null_reply(open_url(shell, args.text("url"))); }},
  };
  for (const auto& [name, body] : bodies)
    if (auto done = register_command(dispatcher, name, body); !done) return done;
  return {};
}

}  // namespace tovalmie
