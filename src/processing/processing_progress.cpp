/*
 * Builds the progress events of a run and holds the worker back while a recording runs. Both
 * public functions send through one helper, which discards the send result. The wait announces
 * only its start, so the next phase shows with the caller's next event.
 */
#include "processing/processing_progress.h"

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "meeting/page_json.h"

namespace tovalmie {

namespace {

// `processed` is a value tree so that the pause can send the integer 0 where the other
// phases send a float.
void emit_progress(const Shell& shell, const Meeting& meeting, std::string_view phase, nlohmann::json processed) {
  const nlohmann::json payload = {
      {"meetingId", string_value(meeting.id)},
      {"phase", string_value(phase)},
      {"processedSeconds", std::move(processed)},
      {"totalSeconds", meeting.duration_seconds},
  };
  (void)emit_value_event(shell, kProcessingProgressEvent, payload);
}

}  // namespace

void emit_processing_progress(const Shell& shell, const Meeting& meeting, std::string_view phase,
                              double processed_seconds) {
  // A window's end can lie past the audio: 40 s processed of a 33.5 s meeting goes out as 33.5.
  emit_progress(shell, meeting, phase, std::fmin(processed_seconds, meeting.duration_seconds));
}

std::expected<void, std::string> wait_while_recording(const std::atomic<bool>& recording,
                                                      const std::atomic<bool>& cancel, const Shell& shell,
                                                      const Meeting& meeting) {
  if (!recording.load(std::memory_order_acquire)) return {};
  emit_progress(shell, meeting, kPhasePaused, 0);
  while (recording.load(std::memory_order_acquire)) {
    // Looked at only inside the loop: when `recording` is clear on entry, a set cancel goes
    // unreported and callers check it themselves.
    if (cancel.load(std::memory_order_acquire)) return std::unexpected(std::string(kProcessingCancelled));
    std::this_thread::sleep_for(kPausePollInterval);
  }
  return {};
}

}  // namespace tovalmie
