// The page's commands, joined from their areas (app/commands/<area>.cpp) and given to
// the dispatcher: every row of the page's command table, each with its body.
//
// Threads: call once at start-up, on the main thread, before the main loop runs (so
// before the first message reaches the dispatcher). The context's parts must live as
// long as the dispatcher's bodies can run.
#pragma once

#include <expected>
#include <string>

#include "app/commands/area.h"
#include "core/dispatcher.h"

namespace tovalmie {

// Every area's commands, in area order.
AreaCommands all_commands();

// Registers every row. Fails only for a programming fault (a missing state, an empty or
// repeated name, a row without a body).
std::expected<void, std::string> register_commands(Dispatcher& dispatcher, const CommandContext& context);

}  // namespace tovalmie
