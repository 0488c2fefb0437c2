// A Shell for tests: records every emitted event, tray change and call of the desktop
// services, runs main-thread tasks at once, and fails a service on request.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/shell.h"

namespace tovalmie::testing {

struct EmittedEvent {
  std::string name;
  std::string payload;
  bool operator==(const EmittedEvent&) const = default;
};

// Readable test failures.
inline void PrintTo(const EmittedEvent& event, std::ostream* out) { *out << event.name << " " << event.payload; }

struct RecordingShell {
  std::mutex mutex;
  std::vector<EmittedEvent> events;
  std::vector<std::filesystem::path> playback_folders;  // allowed, in call order
  std::vector<bool> hide_dock_icon_calls;
  std::vector<std::string> launched_uris;
  // When set, the service answers with this error (and records nothing).
  std::optional<std::string> playback_error;
  std::optional<std::string> hide_dock_icon_error;
  std::optional<std::string> launch_error;
  std::vector<TrayState> trays;  // every tray change, in order
  std::vector<std::string> themes;  // every theme handed to the shell, in order

  Shell shell() {
    return Shell{
        .emit = [this](std::string_view name, std::string_view payload) -> std::expected<void, std::string> {
          std::lock_guard lock(mutex);
          events.push_back({std::string(name), std::string(payload)});
          return {};
        },
        .run_on_main = [](std::function<void()> task) { task(); },
        .allow_playback_folder = [this](const std::filesystem::path& folder) -> std::expected<void, std::string> {
          std::lock_guard lock(mutex);
          if (playback_error) return std::unexpected(*playback_error);
          playback_folders.push_back(folder);
          return {};
        },
        .apply_hide_dock_icon = [this](bool hide) -> std::expected<void, std::string> {
          std::lock_guard lock(mutex);
          if (hide_dock_icon_error) return std::unexpected(*hide_dock_icon_error);
          hide_dock_icon_calls.push_back(hide);
          return {};
        },
        .launch_uri = [this](const std::string& uri) -> std::expected<void, std::string> {
          std::lock_guard lock(mutex);
          if (launch_error) return std::unexpected(*launch_error);
          launched_uris.push_back(uri);
          return {};
        },
        .set_tray_state =
            [this](TrayState state) {
              std::lock_guard lock(mutex);
              trays.push_back(state);
            },
        .apply_theme =
            [this](std::string_view choice) {
              std::lock_guard lock(mutex);
              themes.emplace_back(choice);
            },
    };
  }

  std::vector<EmittedEvent> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }

  std::vector<TrayState> tray_changes() {
    std::lock_guard lock(mutex);
    return trays;
  }

  std::vector<EmittedEvent> named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<EmittedEvent> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }
};

}  // namespace tovalmie::testing
