// The hand-over point between a capture and its track: every microphone buffer and
// every system-audio batch passes through `dispatch_captured_samples`, which updates the
// track's live level and signal time and gives the batch to the track writer.
//
// Guarantees: the call never waits for the writer and allocates nothing on the way to
// it (the batch itself moves into the writer's queue or is freed). A full queue is
// counted in both `dropped_pending` (the writer writes that much silence in its place)
// and `dropped_samples` (the receipt shows the loss) and logged; that warning is the
// only place where the call may take a lock (the log's). Once the writer has ended,
// batches are dropped silently.
//
// Threads: one capture thread per track calls it (the microphone stream's loop thread,
// the system-audio pump). The level cell and `last_signal_ms` are plain atomic stores,
// read without a lock by the level query and the stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "audio/samples.h"
#include "audio/track_writer.h"

namespace tovalmie {

// Above this level a batch counts as sound for `last_signal_ms`.
inline constexpr float kSignalLevel = 2e-5f;

// What a capture callback owns to hand its samples on.
struct CaptureSink {
  TrackFeed feed;
  LevelCell level;             // `mic_level` or `system_level` of the library state
  std::uint16_t channels = 1;  // per frame as the device delivers them
  std::uint32_t sample_rate = 0;
};

// Takes a batch of mono samples: an empty batch changes nothing; otherwise the level
// (RMS capped at 1.0) goes into `level`, a batch above `kSignalLevel` stores the
// milliseconds since the recording start (at least 1) into `last_signal_ms`, and the
// batch is offered to the writer.
void dispatch_captured_samples(std::vector<float> batch, TrackFeed& feed, std::atomic<std::uint32_t>& level);

}  // namespace tovalmie
