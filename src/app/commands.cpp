// Gives the dispatcher's table its bodies: each adapts the decoded arguments to the
// owning module's function and its result to compact JSON.
#include "app/commands.h"

#include "model_manager/commands.h"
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

}  // namespace

std::expected<void, std::string> register_commands(Dispatcher& dispatcher, const CommandContext& context) {
  return register_model_commands(dispatcher, context);
}

}  // namespace tovalmie
