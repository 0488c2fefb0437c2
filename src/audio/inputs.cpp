/*
 * Asks the sound server for its sources and turns those that are not monitors into a list, a
 * permission word or JSON. `read_server` does the talking for both the list and the probe. When it
 * cannot connect or list the sources it gives no view, which they report as an empty list and
 * "unknown".
 */
#include "audio/inputs.h"

#include <algorithm>
#include <optional>

#include "audio/pulse.h"
#include "util/json.h"

namespace tovalmie {
namespace {

using Clock = std::chrono::steady_clock;

struct ServerView {
  std::optional<std::string> default_description;  // none when there is no default
  std::vector<PulseSource> inputs;                  // the sources that are not monitors
};

// One connection, its defaults and its sources, all within `limit`.
std::optional<ServerView> read_server(std::chrono::milliseconds limit) {
  // One deadline for all steps: if connecting takes 1500 of 2000 ms, the next request may wait
  // 500.
  const auto deadline = Clock::now() + limit;
  const auto left = [&] {
    // At least 1 ms, so a spent budget never becomes a zero or negative wait.
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(1));
  };
  auto connection = connect_pulse("Tovalmie input list", limit);
  if (!connection) return std::nullopt;
  (*connection)->wait_limit = left();
  auto info = pulse_server_info(**connection);
  (*connection)->wait_limit = left();
  auto sources = pulse_list_sources(**connection);
  if (!sources) return std::nullopt;
  ServerView view;
  // Without the defaults the list still stands, with nothing marked default.
  for (auto& source : *sources) {
    // Looked at before the monitor test, so a default that is a monitor is noted too, and before
    // the move below, which takes the description away.
    if (info && !info->default_source.empty() && source.name == info->default_source)
      view.default_description = source.description;
    if (!source.is_monitor) view.inputs.push_back(std::move(source));
  }
  return view;
}

void write_json(JsonWriter& writer, const AudioInput& input) {
  writer.begin_object().field("name", input.name).field("is_default", input.is_default).end_object();
}

}  // namespace

std::vector<AudioInput> list_audio_inputs(std::chrono::milliseconds limit) {
  auto view = read_server(limit);
  if (!view) return {};
  std::vector<AudioInput> inputs;
  inputs.reserve(view->inputs.size());
  // Without a default the empty optional equals no description, so no input is marked.
  for (const auto& source : view->inputs)
    inputs.push_back({.name = source.description, .is_default = view->default_description == source.description});
  return inputs;
}

std::string_view probe_microphone_permission(std::chrono::milliseconds limit) {
  auto view = read_server(limit);
  return view && !view->inputs.empty() ? "granted" : "unknown";
}

std::string serialize_audio_inputs(const std::vector<AudioInput>& inputs) {
  JsonWriter writer;
  writer.begin_array();
  for (const auto& input : inputs) write_json(writer, input);
  writer.end_array();
  return writer.take();
}

}  // namespace tovalmie
