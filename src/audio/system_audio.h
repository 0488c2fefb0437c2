// System audio: what the computer plays, from every program, recorded as one channel
// into the "system-audio.wav" track.
//
// The source is the monitor of the sound server's default sink (the speakers or
// headphones in use), recorded as mono float at the sink's own rate. The stream's data
// callback copies each delivery into a lock-free ring of 131,072 samples (about 2.7 s at
// 48 kHz); a pump thread drains the ring into batches of 2,048 samples for the dispatch
// (audio/dispatch.h). The pump sleeps until the ring holds two batches (the producer
// wakes it through an eventfd), the capture ends or it is told to stop; it never polls.
// The stream never moves to another sink.
//
// How a capture ends:
// - Stopped by the recording: `pump_stop` is set; the pump dispatches the batch in
//   progress (samples left in the ring, less than two batches, are discarded), lets go
//   of the track writer's feed (the writer then finalises by itself), acknowledges the
//   stop and releases the stream.
// - Ended early: from the 11th delivery in a row that did not fit the ring, or when the
//   stream fails (the sink went away, the server died), the capture stops; the pump
//   drains the ring and ends as above, in the middle of the recording. The track is then
//   marked `capture_failed`, and every sample the ring refused counts in
//   `dropped_samples`, so the receipt reports the track as having errors.
//
// Threads: `start_system_audio_capture` waits on the sound server (a worker thread).
// The data callback runs on the stream's loop thread and takes no lock; the pump owns
// the stream after the start and alone releases it. `stop_system_audio_pump` may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "audio/samples.h"
#include "audio/track_writer.h"
#include "util/fs.h"
#include "util/owned_thread.h"
#include "util/time.h"

namespace tovalmie {

inline constexpr std::size_t kSystemRingSamples = 131072;
inline constexpr std::size_t kSystemBatchSamples = 2048;
// Short deliveries in a row that are tolerated; the next one ends the capture.
inline constexpr int kSystemOverflowTolerance = 10;
// The monitor's fragments: shorter than a microphone's, because a sink that resumes
// from suspension loses up to a fragment of its first sound to a monitor with longer
// ones.
inline constexpr std::chrono::milliseconds kSystemAudioFragment{50};
// The producer wakes the pump once the ring holds this much: two batches (about 85 ms
// at 48 kHz), so the level still changes between two of the page's polls (every 120 ms)
// while the pump wakes about half as often as the stream delivers.
inline constexpr std::size_t kSystemPumpWakeSamples = 2 * kSystemBatchSamples;
// The longest the pump sleeps without being woken: what stays below the wake mark (the
// tail of a sound before the sink goes quiet) reaches the track and the level within
// this delay.
inline constexpr std::chrono::milliseconds kSystemPumpWake{250};

// What the stream's callbacks and the pump share. The ring has one producer (the
// stream's loop thread) and one consumer (the pump); its positions run modulo twice
// the capacity, so full and empty differ, and each side publishes its position with a
// release store and reads the other's with an acquire load.
struct SystemAudioShared {
  enum class End { None, Overflow, StreamFailed, Dropped };

  std::unique_ptr<float[]> ring;
  std::size_t capacity = 0;
  std::atomic<std::size_t> read_position{0};
  std::atomic<std::size_t> write_position{0};
  std::atomic<int> overflow_count{0};        // short deliveries in a row
  std::atomic<std::uint64_t> refused{0};     // samples the ring could not take, not yet counted in the track
  std::atomic<bool> stop{false};             // the capture has ended; the producer pushes nothing more
  std::atomic<End> end{End::None};
  UniqueFd wake;                             // eventfd the pump sleeps on; -1: the pump only times out
};

// Wakes the pump (any thread; one non-blocking write).
void wake_system_pump(SystemAudioShared& shared);

std::shared_ptr<SystemAudioShared> make_system_audio_shared(std::size_t capacity = kSystemRingSamples);

// The producer step: copies what fits into the ring, counts the rest as refused, and
// ends the capture from the 11th short delivery in a row (a complete one resets the
// count, an empty one counts as complete). Wakes the pump when the ring then holds at
// least `kSystemPumpWakeSamples`, and when the capture ends. Nothing happens once the
// capture has ended.
void push_system_samples(SystemAudioShared& shared, std::span<const float> samples);

// The consumer step: moves up to `out.size()` samples out of the ring; the count.
std::size_t pop_system_samples(SystemAudioShared& shared, std::span<float> out);

// The pump's loop, on the pump thread: drains the ring into batches of 2,048 samples
// for `feed` until `pump_stop` is set (the ring's rest is then discarded) or the
// capture has ended and the ring is empty; then dispatches the batch in progress,
// counts what the ring refused into `dropped_samples` and, when the capture ended by
// itself, sets `capture_failed`. Sleeps whenever the ring is empty, until woken or for
// `kSystemPumpWake`. Every wake-up empties the ring.
void drain_system_audio(SystemAudioShared& shared, TrackFeed& feed, std::atomic<std::uint32_t>& level,
                        const std::atomic<bool>& pump_stop);

// The system-audio half of a recording, kept by the recording session. Destroying it
// without joining leaves the pump running on its own until `pump_stop` is set or the
// capture ends.
struct SystemAudioCapture {
  std::future<void> stop_ack;  // becomes ready when the pump has ended
  std::shared_ptr<std::atomic<bool>> pump_stop;
  std::shared_ptr<SystemAudioShared> shared;  // to wake the pump for its stop
  TrackControl writer;
  OwnedThread pump_thread;
  std::uint32_t sample_rate = 0;  // the track's rate: the sink's own
};

// Starts the system-audio track of `track_path`. Errors: "System audio is unavailable:
// {}" (no server, no default output device, or its monitor cannot be found), "System
// audio could not start: {}" (the stream or the pump could not be started), or the
// writer's own text ("Failed to create audio track {}: {}"). On failure everything
// opened is released, and no track file exists unless the writer had been created.
std::expected<SystemAudioCapture, std::string> start_system_audio_capture(const std::filesystem::path& track_path,
                                                                          LevelCell level, MonoTime recording_start,
                                                                          Clock clock = {});

// Sets `pump_stop` (release) and waits up to `wait` for the pump's acknowledgement;
// false when none came in time or the pump is gone without one. Does not join.
bool stop_system_audio_pump(SystemAudioCapture& capture, std::chrono::milliseconds wait);

}  // namespace tovalmie
