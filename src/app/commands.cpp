#include "app/commands.h"

#include <memory>
#include <set>
#include <string_view>

#include <fmt/format.h>

namespace tovalmie {

AreaCommands all_commands() {
  AreaCommands all;
  for (auto area : {settings_commands, recording_commands, library_commands, notes_commands, system_commands,
                    model_commands, absent_commands}) {
    for (AreaCommand& command : area()) all.push_back(std::move(command));
  }
  return all;
}

std::expected<void, std::string> register_commands(Dispatcher& dispatcher, const CommandContext& context) {
  if (!context.state) return std::unexpected(std::string("The commands need the application state"));
  // One copy of the context for all bodies, kept alive by each of them.
  const auto shared = std::make_shared<const CommandContext>(context);
  AreaCommands commands = all_commands();
  // The table's own faults are found before any of it is registered.
  std::set<std::string_view> names;
  for (const AreaCommand& command : commands) {
    if (!names.insert(command.row.name).second)
      return std::unexpected(fmt::format("Command {} is listed twice", command.row.name));
    if (command.body == nullptr) return std::unexpected(fmt::format("Command {} has no body", command.row.name));
  }
  for (AreaCommand& command : commands) {
    CommandBody body = [shared, answer = command.body](const CommandArgs& args) { return answer(*shared, args); };
    auto registered = register_command(dispatcher, std::move(command.row), std::move(body));
    if (!registered) return registered;
  }
  return {};
}

}  // namespace tovalmie
