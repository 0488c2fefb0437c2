// Gives the dispatcher's table its bodies: each adapts the decoded arguments to the
// owning module's function and its result to compact JSON.
#include "app/commands.h"

#include "app/commands/models.h"
#include "app/selection.h"
#include "app/update_checker.h"
#include "meeting/jobs.h"
#include "meeting/page_json.h"
#include "meeting/records.h"
#include "recording/recording_session.h"
#include "settings/settings.h"
#include "util/json.h"

namespace tovalmie {
namespace {

std::expected<void, std::string> register_model_commands(Dispatcher& dispatcher, const CommandContext& context) {
  auto registry = context.download_registry;
  if (auto done = register_command(dispatcher, "list_models",
                                   [registry](const CommandArgs&) -> CommandReply { return list_models(*registry); });
      !done)
    return done;
  if (auto done = register_command(
          dispatcher, "download_model",
          [registry, shell = context.shell, sources = context.model_sources](const CommandArgs& args) -> CommandReply {
            auto downloaded = download_model(shell, *registry, args.text("id"), sources);
            if (!downloaded) return std::unexpected(std::move(downloaded.error()));
            return "null";
          });
      !done)
    return done;
  return register_command(dispatcher, "cancel_model_download", [registry](const CommandArgs& args) -> CommandReply {
    return to_compact_json(cancel_model_download(*registry, args.text("id")));
  });
}

// Reads of the settings record and the library; each holds its lock only for the read.
std::expected<void, std::string> register_state_commands(Dispatcher& dispatcher, std::shared_ptr<AppState> state) {
  if (auto done = register_command(dispatcher, "get_settings", [state](const CommandArgs&) -> CommandReply {
        const Settings copy = clone_settings(*state->settings.lock());
        return settings_reply(copy);
      });
      !done)
    return done;
  if (auto done = register_command(dispatcher, "list_meetings", [state](const CommandArgs&) -> CommandReply {
        auto library = state->library.lock();
        if (library->library_error) return std::unexpected(*library->library_error);
        return to_compact_json(query_all_meetings(library->db));
      });
      !done)
    return done;
  if (auto done = register_command(dispatcher, "get_meeting_transcript_segments",
                                   [state](const CommandArgs& args) -> CommandReply {
                                     auto library = state->library.lock();
                                     auto segments = query_transcript_segments(library->db, args.text("id"));
                                     if (!segments) return std::unexpected(std::move(segments.error()));
                                     return segments_to_json(*segments);
                                   });
      !done)
    return done;
  // Only tries the library lock: a start or stop holds it for seconds, and the page
  // polls this several times a second on the main thread.
  if (auto done = register_command(dispatcher, "get_meeting_audio_levels", [state](const CommandArgs&) -> CommandReply {
        return serialize_recording_levels(read_recording_levels(state->library));
      });
      !done)
    return done;
  if (auto done = register_command(dispatcher, "is_meeting_recording", [state](const CommandArgs&) -> CommandReply {
        const bool recording = state->library.lock()->active_recording.has_value();
        return to_compact_json(recording);
      });
      !done)
    return done;
  return register_command(dispatcher, "get_recording_check", [state](const CommandArgs& args) -> CommandReply {
    auto library = state->library.lock();
    auto check = query_recording_check(library->db, args.text("id"));
    if (!check) return std::unexpected(std::move(check.error()));
    if (!*check) return "null";
    return serialize_recording_check(**check);
  });
}

// Model selection and the update status; the forced check runs on the task pool and
// may wait for the release endpoint's 10 s time-out.
std::expected<void, std::string> register_selection_and_update_commands(Dispatcher& dispatcher,
                                                                        const CommandContext& context) {
  if (auto done = register_command(dispatcher, "set_model",
                                   [state = context.state, shell = context.shell](const CommandArgs& args) -> CommandReply {
                                     auto selected =
                                         set_model(*state, shell, args.text("model"), args.optional_text("engineType"));
                                     if (!selected) return std::unexpected(std::move(selected.error()));
                                     return "null";
                                   });
      !done)
    return done;
  if (auto done = register_command(dispatcher, "get_update_status",
                                   [](const CommandArgs&) -> CommandReply { return get_update_status(); });
      !done)
    return done;
  return register_command(dispatcher, "force_check_update",
                          [](const CommandArgs&) -> CommandReply { return force_check_update(); });
}

}  // namespace

std::expected<void, std::string> register_commands(Dispatcher& dispatcher, const CommandContext& context) {
  if (!context.state) return std::unexpected(std::string("The commands need the application state"));
  if (auto done = register_model_commands(dispatcher, context); !done) return done;
  if (auto done = register_selection_and_update_commands(dispatcher, context); !done) return done;
  return register_state_commands(dispatcher, context.state);
}

}  // namespace tovalmie
