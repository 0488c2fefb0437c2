/*
 * Runs a thread per track that takes float batches from a channel, converts them to 16-bit samples
 * and keeps the file in step with the clock. `spawn_track_writer` creates the file, shares the
 * counters and flags between feed and control, then moves the state into the thread, which alone
 * uses it from there on. `run_writer` sleeps until a flush is due, steps through the queued
 * batches, rewrites the header once and finalises after a stop or the sender's end. Progress shows
 * in the `TrackStats` atomics; the outcome is a plain value, to be read only after the join.
 */
#include "audio/track_writer.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "util/log.h"
#include "util/os_error.h"

namespace tovalmie {
namespace {

using std::chrono::nanoseconds;

// Whole milliseconds from `from` to `to`; 0 when `to` is earlier.
std::uint64_t whole_ms(MonoTime from, MonoTime to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Samples the track should hold at `now`: elapsed seconds x rate, truncated.
std::uint64_t expected_samples(const TrackWriterState& state, MonoTime now) {
  const double seconds = elapsed_seconds(state.recording_start, now);
  // Negated so that NaN also gives 0, like a time before the recording start: converting a
  // negative or NaN double to an unsigned integer is undefined.
  if (!(seconds > 0.0)) return 0;
  return static_cast<std::uint64_t>(seconds * static_cast<double>(state.sample_rate));
}

// Room in samples, not bytes. The limit is checked first because the subtraction is unsigned and
// would wrap to a huge room past it.
std::uint64_t room_left(const TrackWriterState& state) {
  if (state.wav.data_bytes >= kMaxWavDataBytes) return 0;
  return (kMaxWavDataBytes - state.wav.data_bytes) / sizeof(std::int16_t);
}

void mark_full(TrackWriterState& state) {
  if (state.full) return;
  state.full = true;
  log_warn(kLogMeeting, "Audio track {} reached the 4 GiB limit of the WAV format; later audio is not written",
           state.path.string());
}

std::string write_error(const std::string& reason) { return fmt::format("Failed to write audio track: {}", reason); }

// Writes the part of the silence that fits. What is cut off marks the track full but, unlike the
// samples cut in `put_samples`, is not added to `dropped_samples`.
std::expected<void, std::string> put_silence(TrackWriterState& state, std::uint64_t count) {
  const std::uint64_t fits = std::min(count, room_left(state));
  if (fits > 0) {
    if (auto done = write_wav_silence(state.wav, fits); !done) return std::unexpected(write_error(done.error()));
    state.written += fits;
  }
  if (fits < count) mark_full(state);
  return {};
}

// Cuts the batch to the room left before converting it. With room for 500 samples, a batch of
// 2,048 writes 500 and counts 1,548 as dropped. `state.pcm` is scratch space, kept in the state so
// that its allocation is reused.
std::expected<void, std::string> put_samples(TrackWriterState& state, std::span<const float> batch) {
  const auto fits = static_cast<std::size_t>(std::min<std::uint64_t>(batch.size(), room_left(state)));
  state.pcm.resize(fits);
  track_samples_to_pcm16(batch.first(fits), state.pcm);
  if (fits > 0) {
    if (auto done = write_wav_samples(state.wav, state.pcm); !done) return std::unexpected(write_error(done.error()));
    state.written += fits;
  }
  if (fits < batch.size()) {
    mark_full(state);
    state.stats->dropped_samples.fetch_add(batch.size() - fits, std::memory_order_relaxed);
  }
  return {};
}

std::expected<void, std::string> run_writer(TrackWriterState& state, BatchReceiver& receiver,
                                            const std::atomic<bool>& stop) {
  std::vector<float> batch;
  // Writes one received batch (or an empty step) and frees it here, on the writer's thread.
  const auto step = [&](BatchReceive got) {
    // A time-out or the sender's end still runs a step, with an empty batch, so backfill and
    // alignment go on while no sound arrives.
    if (got != BatchReceive::Batch) batch.clear();
    auto done = write_track_samples(state, batch);
    batch = {};
    return done;
  };
  // A stop set before the thread got this far skips the loop; the drain below still writes what
  // was queued.
  bool ended = stop.load(std::memory_order_acquire);
  while (!ended) {
    // Everything queued at the wake-up, then the header once, after the lot.
    BatchReceive got = receive_batch(receiver, batch, time_to_next_flush(state));
    if (auto done = step(got); !done) return done;
    while (got == BatchReceive::Batch && (got = try_receive_batch(receiver, batch)) == BatchReceive::Batch) {
      if (auto done = step(got); !done) return done;
    }
    if (auto done = flush_track_if_due(state); !done) return done;
    // `got` holds the result of the last receive, so a sender that goes away while the queue is
    // being emptied also ends the loop.
    ended = got == BatchReceive::Disconnected || stop.load(std::memory_order_acquire);
  }
  // Whatever is still queued was captured before the stop: it belongs in the file.
  while (try_receive_batch(receiver, batch) == BatchReceive::Batch) {
    if (auto done = step(BatchReceive::Batch); !done) return done;
  }
  return finalize_track(state);
}

// The thread's body. It takes its arguments by value, so the file and the shared objects live as
// long as it runs, even when the controlling half is destroyed. No exception may leave it, since
// that would terminate the process.
void audio_track_writer(TrackWriterState state, BatchReceiver receiver, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<TrackWriterOutcome> outcome) {
  try {
    auto result = run_writer(state, receiver, *stop);
    if (!result) abandon_track(state);
    outcome->result = std::move(result);
  } catch (...) {
    // The outcome keeps "stopped unexpectedly"; the file is closed with a matching header.
    abandon_track(state);
  }
}

}  // namespace

std::expected<TrackWriterState, std::string> open_track_writer_state(const std::filesystem::path& path,
                                                                     std::uint32_t sample_rate,
                                                                     MonoTime recording_start, Clock clock) {
  auto wav = create_wav_writer(path, WavSpec{.channels = 1, .sample_rate = sample_rate});
  if (!wav) return std::unexpected(fmt::format("Failed to create audio track {}: {}", path.string(), wav.error()));
  TrackWriterState state;
  state.path = path;
  state.wav = std::move(*wav);
  state.sample_rate = sample_rate;
  state.half_rate = sample_rate / 2;
  state.recording_start = recording_start;
  // The first flush and the stall check count from the opening of the file, not from the recording
  // start, which may lie earlier.
  state.last_flush = clock.monotonic();
  state.stats = std::make_shared<TrackStats>();
  state.dropped_pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  state.clock = std::move(clock);
  return state;
}

// Reads the clock once, so the stall check, the published time and the next due time agree. The
// counters are stored after the header was rewritten: `written_samples` never runs ahead of the
// sizes in the file.
std::expected<void, std::string> flush_track_if_due(TrackWriterState& state) {
  const MonoTime now = state.clock.monotonic();
  if (now - state.last_flush < kTrackFlushInterval) return {};
  if (auto done = update_wav_header(state.wav); !done)
    return std::unexpected(fmt::format("Failed to flush audio track: {}", done.error()));
  // Must come before `last_flush` is moved to `now`, which would erase the gap being measured.
  if (now - state.last_flush > kTrackStallLimit) state.stats->stalled.store(true, std::memory_order_relaxed);
  state.stats->written_samples.store(state.written, std::memory_order_relaxed);
  state.stats->last_flush_ms.store(whole_ms(state.recording_start, now), std::memory_order_relaxed);
  state.last_flush = now;
  return {};
}

std::chrono::milliseconds time_to_next_flush(const TrackWriterState& state) {
  // Rounded up, so the thread does not wake just before the flush is due and find nothing to do:
  // 120.3 ms left becomes 121 ms. An overdue flush gives a negative value, which the clamp turns
  // into 1 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(state.last_flush + kTrackFlushInterval -
                                                                 state.clock.monotonic());
  return std::clamp(left, std::chrono::milliseconds{1}, std::chrono::milliseconds{kTrackFlushInterval});
}

std::expected<void, std::string> write_track_batch(TrackWriterState& state, std::span<const float> batch) {
  if (auto done = write_track_samples(state, batch); !done) return done;
  return flush_track_if_due(state);
}

std::expected<void, std::string> write_track_samples(TrackWriterState& state, std::span<const float> batch) {
  TrackStats& stats = *state.stats;
  // Checked here as well as at the flush, so a long gap is marked even if a write below fails and
  // the flush is never reached.
  if (state.clock.monotonic() - state.last_flush > kTrackStallLimit) stats.stalled.store(true, std::memory_order_relaxed);

  // Taking and zeroing the count in one atomic operation loses nothing: samples refused from here
  // on stay in the counter for the next step.
  const std::uint64_t dropped = state.dropped_pending->exchange(0, std::memory_order_acq_rel);
  if (state.full) {
    // Nothing fits any more; the backfill was counted when it was dropped.
    stats.dropped_samples.fetch_add(batch.size(), std::memory_order_relaxed);
    return {};
  }
  if (dropped > 0) {
    log_warn(kLogMeeting, "Audio writer fell behind; backfilling {} dropped samples with silence", dropped);
    if (auto done = put_silence(state, dropped); !done) return done;
  }

  // Read after the backfill, which has raised `written`; dropped samples are therefore not padded
  // a second time by the alignment.
  const std::uint64_t expected = expected_samples(state, state.clock.monotonic());
  // Pads so that this batch ends at the current time. At 48 kHz after 10 s, 480,000 samples are
  // expected; with 450,000 written and a batch of 2,048, the sum with the tolerance is 476,048, so
  // 27,952 zeros go in first. With 460,000 written nothing is added. Batches still queued behind
  // this one are not in the sum, so the tolerance and the writer's sleep must be changed together.
  if (state.written + batch.size() + state.half_rate < expected) {
    const std::uint64_t missing = expected - (state.written + batch.size());
    log_info(kLogMeeting, "Audio track was silent; aligning with {} silence samples", missing);
    if (auto done = put_silence(state, missing); !done) return done;
  }

  // Either silence above may have used up the room since the first check; the whole batch is then
  // lost and counted.
  if (state.full) {
    stats.dropped_samples.fetch_add(batch.size(), std::memory_order_relaxed);
    return {};
  }
  return put_samples(state, batch);
}

std::expected<void, std::string> finalize_track(TrackWriterState& state) {
  if (auto done = finalize_wav_writer(state.wav); !done)
    return std::unexpected(fmt::format("Failed to finalize audio track: {}", done.error()));
  state.stats->written_samples.store(state.written, std::memory_order_relaxed);
  // The release store comes last, so a reader that sees `finalized` with an acquire load also sees
  // the exact `written_samples`.
  state.stats->finalized.store(true, std::memory_order_release);
  return {};
}

// Also runs after a failed finalisation, when the file is already closed; closing again does
// nothing and only the mark is added.
void abandon_track(TrackWriterState& state) {
  close_wav_writer(state.wav);
  state.stats->write_failed.store(true, std::memory_order_relaxed);
}

std::expected<TrackWriter, std::string> spawn_track_writer(const std::filesystem::path& path,
                                                           std::uint32_t sample_rate, MonoTime recording_start,
                                                           Clock clock) {
  auto state = open_track_writer_state(path, sample_rate, recording_start, clock);
  if (!state) return std::unexpected(state.error());
  const auto refused = [&](const std::string& reason) {
    return std::unexpected(fmt::format("Could not start the audio writer for {}: {}", path.string(), reason));
  };
  auto ends = make_batch_channel(kTrackQueueCapacity, BatchWake::EndOnly);
  if (!ends) return refused(ends.error());

  TrackWriter writer;
  writer.feed.sender = std::move(ends->sender);
  writer.feed.recording_start = recording_start;
  // These pointers, like the channel below, are copied before the state and the receiver are moved
  // into the thread; afterwards both are empty here.
  writer.feed.dropped_pending = state->dropped_pending;
  writer.feed.stats = state->stats;
  writer.feed.clock = std::move(clock);
  writer.control.stats = state->stats;
  writer.control.stop = std::make_shared<std::atomic<bool>>(false);
  writer.control.outcome = std::make_shared<TrackWriterOutcome>();
  writer.control.channel = ends->receiver.channel;
  try {
    writer.control.thread = OwnedThread(audio_track_writer, std::move(*state), std::move(ends->receiver),
                                        writer.control.stop, writer.control.outcome);
  } catch (const std::system_error& error) {
    return refused(os_error_text(error.code()));
  }
  return writer;
}

std::expected<void, std::string> join_track_writer(TrackControl& control) {
  // The flag must be set before the wake-up: a writer woken first could find no stop and go back
  // to sleep until its next flush.
  if (control.stop) control.stop->store(true, std::memory_order_release);
  if (control.channel) wake_batch_receiver(*control.channel);
  if (!control.thread.running()) return {};
  std::thread thread = control.thread.take();
  thread.join();
  // Needs no atomic or lock: the join makes everything the thread wrote visible here.
  return control.outcome->result;
}

}  // namespace tovalmie
