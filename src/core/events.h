// Sending an event to the page: the name is checked first (letters, digits, "-", "/",
// ":", "_"), before anything is serialised; then the payload is written and handed to
// the shell, which never waits for the page. Every failure is returned; callers drop it.
//
// Threads: any thread, no lock.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/shell.h"

namespace tovalmie {

// True when `name` is not empty and holds only ASCII letters, digits, "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

// Checks the name, then hands `payload_json` to the shell. The error names the event.
std::expected<void, std::string> emit_event(const Shell& shell, std::string_view name, std::string_view payload_json);
// The same with a value tree, written only once the name has passed.
std::expected<void, std::string> emit_value_event(const Shell& shell, std::string_view name,
                                                  const nlohmann::json& payload);
// The payload is `text` as one JSON string.
std::expected<void, std::string> emit_text_event(const Shell& shell, std::string_view name, std::string_view text);

}  // namespace tovalmie
