// A Shell for tests: records every emitted event and runs main-thread tasks at once.
#pragma once

#include <mutex>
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

  Shell shell() {
    return Shell{
        .emit = [this](std::string_view name, std::string_view payload) -> std::expected<void, std::string> {
          std::lock_guard lock(mutex);
          events.push_back({std::string(name), std::string(payload)});
          return {};
        },
        .run_on_main = [](std::function<void()> task) { task(); },
    };
  }

  std::vector<EmittedEvent> snapshot() {
    std::lock_guard lock(mutex);
    return events;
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
