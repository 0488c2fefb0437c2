// One call of a registered command, answered as the shells answer it: the body's reply,
// or "Command {name} not found" for a name without a body. Waits up to 20 s for a
// task's answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/dispatcher.h"

namespace tovalmie::testing {

inline CommandReply call_command(const Dispatcher& dispatcher, std::string name,
                                 nlohmann::json args = nlohmann::json::object()) {
  auto answer = std::make_shared<std::promise<CommandReply>>();
  auto future = answer->get_future();
  CommandMessage message{name, std::move(args), [answer](CommandReply reply) { answer->set_value(std::move(reply)); }};
  if (!invoke_handler(dispatcher, std::move(message))) return std::unexpected(command_not_found_text(name));
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::unexpected("no answer");
  return future.get();
}

}  // namespace tovalmie::testing
