// The status record of the speaker-model download and its JSON form. This version does
// not offer that download: its commands answer that the feature is no longer available.
//
// Threads: any thread, no lock.
#pragma once

#include <cstdint>
#include <string>

#include "util/json.h"

namespace tovalmie {

struct SpeakerModelStatus {
  bool downloaded = false;
  bool is_downloading = false;
  std::uint64_t size_bytes = 0;
  std::uint64_t installed_bytes = 0;

  bool operator==(const SpeakerModelStatus&) const = default;
};

// {"downloaded", "is_downloading", "size_bytes", "installed_bytes"} in that order.
void write_json(JsonWriter& writer, const SpeakerModelStatus& status);
std::string serialize_speaker_model_status(const SpeakerModelStatus& status);

}  // namespace tovalmie
