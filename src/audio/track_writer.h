// Track writers: one thread per recording track ("microphone.wav", "system-audio.wav")
// that turns the mono float batches of a capture into a 16-bit WAV file, and the
// shared counters (`TrackStats`) through which the page and the stop see its health.
//
// The track file (mono, 16-bit PCM at the capture rate, canonical 44-byte header,
// created 0600, an existing file truncated) keeps these invariants:
// - It is aligned with the time since the recording started: samples the capture could
//   not queue are written back as silence, and when the track falls more than half a
//   second behind the clock it is padded with silence up to the current time. A device
//   that delivers nothing still gives a track of the recording's length, grown in
//   steps of about half a second.
// - The header sizes are rewritten about every 500 ms and at the end, so an interrupted
//   recording leaves a file whose header covers all but about the last half second.
// - A track never passes the WAV format's 4 GiB limit (about 12.4 hours at 48 kHz):
//   when it is full the writer warns once, writes nothing more and counts what it
//   could not write as dropped; the file is still finalised normally.
//
// Writer states: Running (from `spawn_track_writer`) -> Draining (the stop flag is set
// or the capture's sender is gone: queued batches are written) -> Finalized (`finalized`
// set) or Failed (`write_failed` set, reachable from every state; nothing more is
// written). `join_track_writer` returns the thread's result once.
//
// Threads: the capture side (one thread per track) uses the `TrackFeed`; the writer
// thread owns the file; any thread reads `TrackStats`; the stop calls
// `join_track_writer`. No locks anywhere: atomics and the lock-free batch channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/batch_channel.h"
#include "audio/samples.h"
#include "audio/wav.h"
#include "util/owned_thread.h"
#include "util/time.h"

namespace tovalmie {

inline constexpr std::size_t kTrackQueueCapacity = 256;
// The writer wakes when a header flush is due (every 500 ms), not for each batch (a
// wake-up costs more than the writing): it then takes every queued batch and rewrites
// the header once, after the lot. Flushes, alignment and stall checks go on without
// input; a stop or the end of the capture wakes it at once.
inline constexpr std::chrono::milliseconds kTrackFlushInterval{500};
// More than this between two flushes marks the track as stalled.
inline constexpr std::chrono::seconds kTrackStallLimit{3};

inline constexpr std::string_view kWriterStoppedUnexpectedly = "Audio writer thread stopped unexpectedly";

// Shared by the writer, the capture side, the level query and the stop. All start at
// zero / false; every field is a relaxed atomic except `finalized` (release store,
// acquire load).
struct TrackStats {
  std::atomic<std::uint64_t> written_samples{0};  // samples in the file as of the last flush; exact once finalized
  std::atomic<std::uint64_t> last_flush_ms{0};    // ms from the recording start to the last flush; 0 before one
  std::atomic<std::uint64_t> last_signal_ms{0};   // ms from the start to the last batch with sound; 0 = never
  std::atomic<std::uint64_t> dropped_samples{0};  // samples lost on the way to the file; never reset
  std::atomic<bool> stalled{false};               // more than 3 s between two flushes; never cleared
  std::atomic<bool> finalized{false};
  std::atomic<bool> write_failed{false};
  std::atomic<bool> capture_failed{false};  // the capture ended or failed before the stop
};

// The feeding half, owned by the capture.
struct TrackFeed {
  BatchSender sender;
  MonoTime recording_start;
  // Samples refused by a full queue since the writer's last step; the writer takes
  // them (atomic exchange) and writes as many zeros.
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_pending;
  std::shared_ptr<TrackStats> stats;
  Clock clock;  // the writer's clock, for signal times
};

// What a writer thread ends with: nothing, or an error text.
struct TrackWriterOutcome {
  std::expected<void, std::string> result = std::unexpected(std::string(kWriterStoppedUnexpectedly));
};

// The controlling half, kept by the recording session. Destroying it without a join
// leaves the thread running on its own; it ends once its sender is gone.
struct TrackControl {
  std::shared_ptr<TrackStats> stats;
  std::shared_ptr<std::atomic<bool>> stop;
  OwnedThread thread;
  std::shared_ptr<TrackWriterOutcome> outcome;
  std::shared_ptr<BatchChannel> channel;  // to wake the writer for its stop
};

struct TrackWriter {
  TrackFeed feed;
  TrackControl control;
};

// Creates the track file and starts its writer thread. Errors: "Failed to create audio
// track {path}: {reason}"; "Could not start the audio writer for {path}: {reason}" when
// the system refuses the thread or its wake-up descriptor.
std::expected<TrackWriter, std::string> spawn_track_writer(const std::filesystem::path& path,
                                                           std::uint32_t sample_rate, MonoTime recording_start,
                                                           Clock clock = {});

// Sets the stop flag, waits for the thread (without a time limit: it drains the queue
// and finalises) and returns its result; nothing when the thread was already taken.
// Errors: "Failed to write audio track: {}", "Failed to flush audio track: {}",
// "Failed to finalize audio track: {}", "Audio writer thread stopped unexpectedly".
std::expected<void, std::string> join_track_writer(TrackControl& control);

// ---- The writer's steps, as the thread runs them. Exposed so that tests can drive a
// writer step by step with a clock of their choosing.

struct TrackWriterState {
  std::filesystem::path path;
  WavWriter wav;
  std::uint32_t sample_rate = 0;
  std::uint64_t half_rate = 0;  // the alignment tolerance: rate / 2 samples
  MonoTime recording_start;
  MonoTime last_flush;
  std::uint64_t written = 0;  // samples written so far
  bool full = false;          // reached the format's size limit
  std::vector<std::int16_t> pcm;
  std::shared_ptr<TrackStats> stats;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_pending;
  Clock clock;
};

// Creates the file; `last_flush` starts at the clock's now. Error: "Failed to create
// audio track {path}: {reason}".
std::expected<TrackWriterState, std::string> open_track_writer_state(const std::filesystem::path& path,
                                                                     std::uint32_t sample_rate,
                                                                     MonoTime recording_start, Clock clock);

// One step with a batch (possibly empty): stall check, backfill of dropped samples,
// alignment, the samples, and a header flush when 500 ms have passed since the last.
std::expected<void, std::string> write_track_batch(TrackWriterState& state, std::span<const float> batch);

// The same step without the flush; the thread runs it for each batch of a wake-up and
// then `flush_track_if_due` once.
std::expected<void, std::string> write_track_samples(TrackWriterState& state, std::span<const float> batch);

// The header flush when 500 ms have passed since the last (stall mark, `written_samples`,
// `last_flush_ms`); nothing otherwise.
std::expected<void, std::string> flush_track_if_due(TrackWriterState& state);

// How long the thread may sleep before the next flush is due (at least 1 ms).
std::chrono::milliseconds time_to_next_flush(const TrackWriterState& state);

// Final sizes, flush and close; sets `written_samples` and then `finalized`.
std::expected<void, std::string> finalize_track(TrackWriterState& state);

// The failure path: closes the file keeping a matching header, sets `write_failed`.
void abandon_track(TrackWriterState& state);

}  // namespace tovalmie
