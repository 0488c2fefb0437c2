// Registration of every command whose body is built, with what each body needs.
//
// Threads: call once at start-up, before the first message reaches the dispatcher.
#pragma once

#include "app/dispatcher.h"

namespace tovalmie {

void register_commands(Dispatcher& dispatcher);

}  // namespace tovalmie
