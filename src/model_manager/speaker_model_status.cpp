/*
 * Writes the status as one JSON object with a fixed field order, and offers the same record as a
 * compact string for callers without a writer.
 */
#include "model_manager/speaker_model_status.h"

namespace tovalmie {

void write_json(JsonWriter& writer, const SpeakerModelStatus& status) {
  writer.begin_object();
  writer.field("downloaded", status.downloaded);
  writer.field("is_downloading", status.is_downloading);
  writer.field("size_bytes", status.size_bytes);
  writer.field("installed_bytes", status.installed_bytes);
  writer.end_object();
}

std::string serialize_speaker_model_status(const SpeakerModelStatus& status) { return to_compact_json(status); }

}  // namespace tovalmie
