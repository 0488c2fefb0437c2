/*
 * Reports a meeting's processing progress to the page and holds processing back while a recording
 * runs. Both functions send the same four-key payload and drop a failed send, so a lost report
 * never stops the work.
 */
#include "meeting/processing_progress.h"

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "meeting/page_json.h"

namespace tovalmie {

void emit_processing_progress(const Shell& shell, const Meeting& meeting, std::string_view phase,
                              double processed_seconds) {
  // fmin caps progress at the duration, so 125 s of a 120 s meeting is sent as 120; a NaN is sent
  // as the duration too.
  const nlohmann::json payload = {
      {"meetingId", string_value(meeting.id)},
      {"phase", string_value(phase)},
      {"processedSeconds", std::fmin(processed_seconds, meeting.duration_seconds)},
      {"totalSeconds", meeting.duration_seconds},
  };
  (void)emit_value_event(shell, kProgressEvent, payload);
}

std::expected<void, std::string> wait_while_recording(const std::atomic<bool>& recording,
                                                      const std::atomic<bool>& cancel, const Shell& shell,
                                                      const Meeting& meeting) {
  if (!recording.load(std::memory_order_acquire)) return {};
  const nlohmann::json payload = {
      {"meetingId", string_value(meeting.id)},
      {"phase", string_value(kPhasePaused)},
      {"processedSeconds", 0},
      {"totalSeconds", meeting.duration_seconds},
  };
  (void)emit_value_event(shell, kProgressEvent, payload);
  // The pause is announced once, before this loop. Cancel is read before each sleep, and only
  // while the recording lasts.
  while (recording.load(std::memory_order_acquire)) {
    if (cancel.load(std::memory_order_acquire)) return std::unexpected(std::string(kProcessingCancelled));
    std::this_thread::sleep_for(kPausePollInterval);
  }
  return {};
}

}  // namespace tovalmie
