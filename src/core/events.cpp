/*
 * Sends named events to the page through the shell's `emit`, along one path: the value and text
 * forms turn their payload into JSON and then call `emit_event`, which makes the actual call.
 * Those two forms check the name themselves before serialising, and `emit_event` checks it again
 * because it can also be called directly. No state is kept between calls.
 */
#include "core/events.h"

#include <fmt/format.h>

#include "util/json.h"

namespace tovalmie {
namespace {

// Plain ASCII ranges, independent of the locale: "a/b:1" passes, while a dot, a space or any byte
// of a non-ASCII letter fails.
bool is_event_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

std::expected<void, std::string> check_event_name(std::string_view name) {
  if (is_valid_event_name(name)) return {};
  return std::unexpected(
      fmt::format("Illegal event name \"{}\": only letters, digits, '-', '/', ':' and '_' are allowed", name));
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_event_name_char(c)) return false;
  return true;
}

std::expected<void, std::string> emit_event(const Shell& shell, std::string_view name, std::string_view payload_json) {
  if (auto checked = check_event_name(name); !checked) return checked;
  // Reached only with a valid name, so a bad name is reported first even when there is no window.
  if (!shell.emit) return std::unexpected(fmt::format("Could not send event {}: no window is open", name));
  return shell.emit(name, payload_json);
}

std::expected<void, std::string> emit_value_event(const Shell& shell, std::string_view name,
                                                  const nlohmann::json& payload) {
  // The name is checked before the payload is written.
  if (auto checked = check_event_name(name); !checked) return checked;
  return emit_event(shell, name, to_json(payload));
}

std::expected<void, std::string> emit_text_event(const Shell& shell, std::string_view name, std::string_view text) {
  if (auto checked = check_event_name(name); !checked) return checked;
  // The text is encoded first because `emit_event` passes its payload on unchanged: `hi` has to
  // arrive there as `"hi"`, quotes included.
  return emit_event(shell, name, to_compact_json(text));
}

}  // namespace tovalmie
