#include "meeting/processing_progress.h"

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace tovalmie {

void emit_processing_progress(const Shell& shell, std::string_view meeting_id, double duration_seconds,
                              std::string_view phase, double processed_seconds) {
  nlohmann::json payload = {
      {"meetingId", std::string(meeting_id)},
      {"phase", std::string(phase)},
      {"processedSeconds", std::fmin(processed_seconds, duration_seconds)},
      {"totalSeconds", duration_seconds},
  };
  (void)shell.emit(kProgressEvent, to_json(payload));
}

std::expected<void, std::string> wait_while_recording(const std::atomic<bool>& recording,
                                                      const std::atomic<bool>& cancel, const Shell& shell,
                                                      std::string_view meeting_id, double duration_seconds) {
  if (!recording.load(std::memory_order_acquire)) return {};
  nlohmann::json payload = {
      {"meetingId", std::string(meeting_id)},
      {"phase", std::string(kPhasePaused)},
      {"processedSeconds", 0},
      {"totalSeconds", duration_seconds},
  };
  (void)shell.emit(kProgressEvent, to_json(payload));
  while (recording.load(std::memory_order_acquire)) {
    if (cancel.load(std::memory_order_acquire)) return std::unexpected(std::string(kProcessingCancelled));
    std::this_thread::sleep_for(kPausePollInterval);
  }
  return {};
}

}  // namespace tovalmie
