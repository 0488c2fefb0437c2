// The update state that the update check computes, its JSON form and the
// "update-available" event that carries it to the page.
//
// Threads: any thread, no lock.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/shell.h"
#include "util/json.h"

namespace tovalmie {

inline constexpr std::string_view kUpdateAvailableEvent = "update-available";

struct UpdateStatus {
  bool update_available = false;  // the newest known version is above the running one
  std::string latest_version;     // the running version when nothing is known
  std::string description;        // empty when the release has none
  std::string current_version;
  bool managed_by_store = false;  // always false: no store installs this program

  bool operator==(const UpdateStatus&) const = default;
};

// {"update_available", "latest_version", "description", "current_version",
// "managed_by_store"} in that order.
void write_json(JsonWriter& writer, const UpdateStatus& status);
std::string serialize_update_status(const UpdateStatus& status);

// Sends "update-available" with the status as its payload; a failure to send is returned
// and the callers drop it.
std::expected<void, std::string> emit_update_available(const Shell& shell, const UpdateStatus& status);

}  // namespace tovalmie
