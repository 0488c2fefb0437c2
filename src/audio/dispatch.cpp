/*
 * Measures a captured batch, publishes its level and the time of the last sound, then offers it to
 * the writer's queue and counts what a full queue refuses.
 */
#include "audio/dispatch.h"

#include <algorithm>

#include "util/log.h"

namespace tovalmie {

void dispatch_captured_samples(std::vector<float> batch, TrackFeed& feed, std::atomic<std::uint32_t>& level) {
  if (batch.empty()) return;
  const float rms = rms_level(batch);
  store_level(level, rms);

  if (rms > kSignalLevel) {
    const MonoTime now = feed.clock.monotonic();
    // Stays 1 when the clock has not passed the start; 0.4 ms is cut to 0 and raised to 1, so 0 is
    // never stored.
    std::uint64_t ms = 1;
    if (now > feed.recording_start) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - feed.recording_start);
      ms = std::max<std::uint64_t>(static_cast<std::uint64_t>(elapsed.count()), 1);
    }
    feed.stats->last_signal_ms.store(ms, std::memory_order_relaxed);
  }

  // Taken before the send, which empties an accepted batch.
  const std::size_t count = batch.size();
  if (try_send_batch(feed.sender, batch) != BatchSend::Full) return;  // accepted, or the writer is gone
  feed.dropped_pending->fetch_add(count, std::memory_order_acq_rel);
  feed.stats->dropped_samples.fetch_add(count, std::memory_order_relaxed);
  log_warn(kLogMeeting, "Audio writer is not keeping up; {} samples will be backfilled with silence", count);
}

}  // namespace tovalmie
