// Gives the dispatcher's table its bodies. A command whose body is not built yet stays
// unregistered and is answered "Command {name} not found".
#include "app/commands.h"

namespace tovalmie {

void register_commands(Dispatcher& /*dispatcher*/) {}

}  // namespace tovalmie
