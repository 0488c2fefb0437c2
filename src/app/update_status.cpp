/*
 * Builds the JSON form of an update status and sends it to the page as an event. Command replies
 * and the event payload come from the same serializer, so a key changed here changes for both.
 */
#include "app/update_status.h"

#include "core/events.h"

namespace tovalmie {

void write_json(JsonWriter& writer, const UpdateStatus& status) {
  writer.begin_object();
  writer.field("update_available", status.update_available);
  writer.field("latest_version", status.latest_version);
  writer.field("description", status.description);
  writer.field("current_version", status.current_version);
  writer.field("managed_by_store", status.managed_by_store);
  writer.end_object();
}

std::string serialize_update_status(const UpdateStatus& status) { return to_compact_json(status); }

std::expected<void, std::string> emit_update_available(const Shell& shell, const UpdateStatus& status) {
  return emit_event(shell, kUpdateAvailableEvent, serialize_update_status(status));
}

}  // namespace tovalmie
