/*
 * Records what the default output device plays, through its monitor source, and hands it to a
 * track writer. The sound server's sample callback pushes mono floats into a ring, and a pump
 * thread pops them, gathers batches and dispatches them to the writer's feed. Both sides share one
 * SystemAudioShared: the ring with its two positions, a stop flag, the reason for the end and an
 * eventfd for wake-ups. Stopping raises a separate flag, wakes the pump and waits for its promise.
 */
#include "audio/system_audio.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "audio/dispatch.h"
#include "audio/pulse.h"
#include "util/log.h"
#include "util/os_error.h"

namespace tovalmie {
namespace {

constexpr std::string_view kClientName = "Tovalmie";
constexpr std::string_view kStreamName = "System audio";

// The running stream and what it shares with the pump; owned by the pump.
struct SystemStream {
  std::unique_ptr<PulseRecordStream> record;
  std::shared_ptr<SystemAudioShared> shared;
};

struct PumpState {
  TrackFeed feed;
  // Destroying this promise unfulfilled makes the future throw, which stop_system_audio_pump
  // reports as false.
  std::promise<void> stop_ack;
  std::shared_ptr<std::atomic<bool>> pump_stop;
  SystemStream stream;
  LevelCell level;
};

// The first reason wins, because the exchange succeeds from None alone: a stream dropped after an
// overflow still reads Overflow. The reason is stored before the stop flag, so whoever sees the
// flag also sees the reason, and the wake-up comes last so that the pump finds both set.
void end_capture(SystemAudioShared& shared, SystemAudioShared::End why) {
  auto none = SystemAudioShared::End::None;
  shared.end.compare_exchange_strong(none, why);
  shared.stop.store(true, std::memory_order_release);
  wake_system_pump(shared);
}

// Sleeps until woken or `limit` passes; clears the wake-ups counted so far.
void wait_for_system_samples(SystemAudioShared& shared, std::chrono::milliseconds limit) {
  // Without an eventfd the descriptor count is 0, and poll becomes a plain sleep of the given
  // limit.
  pollfd wake{shared.wake.fd, POLLIN, 0};
  if (::poll(&wake, shared.wake.fd >= 0 ? 1 : 0, static_cast<int>(limit.count())) > 0) {
    eventfd_t ignored = 0;
    ::eventfd_read(shared.wake.fd, &ignored);
  }
}

// Releases the stream; no callback runs after it returns.
void drop_system_stream(SystemStream& stream) {
  log_info(kLogSystemAudio, "System-audio stream dropped, signalling termination");
  // Stop is set before the stream is torn down, so callbacks still arriving meanwhile return at
  // once from push_system_samples.
  end_capture(*stream.shared, SystemAudioShared::End::Dropped);
  stream.record.reset();
}

// Counts what the ring refused into the track, where the receipt sees it.
void settle_refused(SystemAudioShared& shared, TrackStats& stats) {
  // Taking the count and zeroing it in one step means a refusal added at the same moment is
  // counted once, now or at the next call.
  if (const std::uint64_t refused = shared.refused.exchange(0, std::memory_order_acq_rel))
    stats.dropped_samples.fetch_add(refused, std::memory_order_relaxed);
}

void system_audio_pump(PumpState state) {
  drain_system_audio(*state.stream.shared, state.feed, *state.level, *state.pump_stop);
  { TrackFeed gone = std::move(state.feed); }  // the writer finishes once its sender is gone
  // Acknowledged before the stream is closed, so the stopping thread waits for the drain and the
  // feed's release but not for the stream's teardown.
  state.stop_ack.set_value();
  drop_system_stream(state.stream);
}

// Logs the bare cause and returns it wrapped in the form, which needs exactly one placeholder;
// being a runtime format, it is not checked at compile time.
std::unexpected<std::string> fail(std::string_view form, const std::string& inner) {
  log_error(kLogSystemAudio, "System audio: {}", inner);
  return std::unexpected(fmt::format(fmt::runtime(form), inner));
}

constexpr std::string_view kUnavailable = "System audio is unavailable: {}";
constexpr std::string_view kCouldNotStart = "System audio could not start: {}";

}  // namespace

// The capacity must be above zero, since ring positions are reduced modulo it.
std::shared_ptr<SystemAudioShared> make_system_audio_shared(std::size_t capacity) {
  auto shared = std::make_shared<SystemAudioShared>();
  shared->ring = std::make_unique<float[]>(capacity);
  shared->capacity = capacity;
  // Without an eventfd the pump still drains the ring at each time-out.
  shared->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return shared;
}

// The eventfd keeps its count until read, so a wake-up sent just before the pump goes to sleep is
// not lost.
void wake_system_pump(SystemAudioShared& shared) {
  if (shared.wake.fd >= 0) ::eventfd_write(shared.wake.fd, 1);
}

void push_system_samples(SystemAudioShared& shared, std::span<const float> samples) {
  if (shared.stop.load(std::memory_order_acquire)) return;
  const std::size_t cap = shared.capacity;
  const std::size_t write = shared.write_position.load(std::memory_order_relaxed);
  const std::size_t read = shared.read_position.load(std::memory_order_acquire);
  // Positions run modulo twice the capacity, which tells a full ring from an empty one: equal
  // means empty, a capacity apart means full. With capacity 8, write 3 and read 13, (3 + 16 - 13)
  // % 16 gives 6 used.
  const std::size_t used = (write + 2 * cap - read) % (2 * cap);
  const std::size_t count = std::min(samples.size(), cap - used);
  // At most two pieces: up to the end of the buffer, then from its start.
  const std::size_t at = write % cap;
  // With capacity 8, write 6 and read 2, four slots are free: of five samples two go to slots 6
  // and 7, two to 0 and 1, and one is refused. The write position becomes 10.
  const std::size_t first = std::min(count, cap - at);
  std::memcpy(&shared.ring[at], samples.data(), first * sizeof(float));
  std::memcpy(&shared.ring[0], samples.data() + first, (count - first) * sizeof(float));
  // Must follow the copies: this release store is what makes the new samples visible to the pump's
  // acquire load.
  shared.write_position.store((write + count) % (2 * cap), std::memory_order_release);
  // The server hands a fragment over in a few pieces; waking the pump for each would
  // cost a thread switch per piece. The pump empties the ring whenever it wakes, so this
  // wakes it about once per two batches (less than a batch in the ring: no wake-up).
  if (count > 0 && used + count >= std::min(kSystemPumpWakeSamples, cap)) wake_system_pump(shared);

  // A push that fits entirely clears the count, so overflows add up only when they follow one
  // another.
  if (count == samples.size()) {
    shared.overflow_count.store(0, std::memory_order_release);
    return;
  }
  shared.refused.fetch_add(samples.size() - count, std::memory_order_acq_rel);
  // fetch_add yields the count before this push, so a tolerance of 3 would end the capture at the
  // fourth short push in a row.
  if (shared.overflow_count.fetch_add(1, std::memory_order_acq_rel) >= kSystemOverflowTolerance)
    end_capture(shared, SystemAudioShared::End::Overflow);
}

void drain_system_audio(SystemAudioShared& shared, TrackFeed& feed, std::atomic<std::uint32_t>& level,
                        const std::atomic<bool>& pump_stop) {
  std::vector<float> batch;
  batch.reserve(kSystemBatchSamples);
  bool warned = false;
  // Fills the batch from the ring and hands it on when full; false when the ring was empty.
  const auto take = [&] {
    const std::size_t used = batch.size();
    // Grown to full size so that the pop writes straight behind the samples held, then cut to what
    // arrived. With a batch size of 300 and 100 held, a pop of 50 leaves 150 waiting for the next
    // round.
    batch.resize(kSystemBatchSamples);
    const std::size_t got = pop_system_samples(shared, std::span(batch).subspan(used));
    batch.resize(used + got);
    if (batch.size() == kSystemBatchSamples) {
      dispatch_captured_samples(std::move(batch), feed, level);
      batch = {};
      batch.reserve(kSystemBatchSamples);
    }
    return got > 0;
  };

  while (!pump_stop.load(std::memory_order_acquire)) {
    settle_refused(shared, *feed.stats);
    // The ring is emptied before the stop flag is looked at, so the pump does not sleep or finish
    // while it still finds samples.
    if (take()) continue;
    if (!shared.stop.load(std::memory_order_acquire)) {
      wait_for_system_samples(shared, kSystemPumpWake);
      continue;
    }
    if (!warned && shared.end.load() == SystemAudioShared::End::Overflow)
      log_warn(kLogSystemAudio, "Stream terminating due to buffer pressure");
    warned = true;
    // Samples may have been pushed between the empty take above and the sight of the stop flag.
    // Taking once more after seeing it keeps them; the loop ends when that take also finds
    // nothing.
    if (!take()) break;
  }

  if (!batch.empty()) dispatch_captured_samples(std::move(batch), feed, level);
  settle_refused(shared, *feed.stats);
  // Leaving the loop without a request to stop means the stream ended by itself, through overflow
  // or a stream error, and the track is marked as failed.
  if (!pump_stop.load(std::memory_order_acquire)) feed.stats->capture_failed.store(true, std::memory_order_relaxed);
}

std::size_t pop_system_samples(SystemAudioShared& shared, std::span<float> out) {
  const std::size_t cap = shared.capacity;
  const std::size_t read = shared.read_position.load(std::memory_order_relaxed);
  const std::size_t write = shared.write_position.load(std::memory_order_acquire);
  const std::size_t count = std::min(out.size(), (write + 2 * cap - read) % (2 * cap));
  const std::size_t at = read % cap;
  const std::size_t first = std::min(count, cap - at);
  std::memcpy(out.data(), &shared.ring[at], first * sizeof(float));
  std::memcpy(out.data() + first, &shared.ring[0], (count - first) * sizeof(float));
  // Released after the copies, so the producer does not overwrite slots that are still being read.
  shared.read_position.store((read + count) % (2 * cap), std::memory_order_release);
  return count;
}

std::expected<SystemAudioCapture, std::string> start_system_audio_capture(const std::filesystem::path& track_path,
                                                                          LevelCell level, MonoTime recording_start,
                                                                          Clock clock) {
  log_info(kLogSystemAudio, "Starting system-audio capture");
  auto connection = connect_capture_pulse(kClientName);
  if (!connection) return fail(kUnavailable, fmt::format("Could not reach the sound server: {}", connection.error()));
  auto server = pulse_server_info(**connection);
  if (!server) return fail(kUnavailable, fmt::format("Failed to get default output device: {}", server.error()));
  if (server->default_sink.empty())
    return fail(kUnavailable, "Failed to get default output device: the sound server has none");
  auto sink = pulse_sink_by_name(**connection, server->default_sink);
  if (!sink) return fail(kUnavailable, fmt::format("Failed to get default output device: {}", sink.error()));
  if (sink->monitor_source.empty())
    return fail(kUnavailable, fmt::format("The output device '{}' has no monitor source", sink->name));
  log_info(kLogSystemAudio, "Default output device: '{}' ({})", sink->description, sink->name);

  // Both handlers hold a reference, so the ring outlives the callbacks whichever side lets go
  // first.
  auto shared = make_system_audio_shared();
  PulseRecordHandlers handlers{
      .on_samples = [shared](std::span<const float> samples) { push_system_samples(*shared, samples); },
      .on_failure =
          [shared](const std::string& error) {
            log_error(kLogSystemAudio, "System-audio stream error: {}", error);
            end_capture(*shared, SystemAudioShared::End::StreamFailed);
          },
  };
  const PulseRecordSpec spec{.source = sink->monitor_source,
                             .rate = sink->rate,
                             .channels = 1,
                             .channel_map = "mono",
                             .s16 = sink->s16,
                             .stream_name = std::string(kStreamName),
                             .fragment = kSystemAudioFragment};
  // Opened before the writer, so a stream that fails to open leaves no writer behind. Samples that
  // arrive before the pump runs wait in the ring.
  auto record = open_pulse_record(*connection, spec, std::move(handlers));
  if (!record) return fail(kCouldNotStart, record.error().message);
  log_info(kLogSystemAudio, "Recording '{}' at {} Hz, mono", sink->monitor_source, sink->rate);

  PumpState state;
  state.stream = SystemStream{std::move(*record), shared};
  auto writer = spawn_track_writer(track_path, sink->rate, recording_start, std::move(clock));
  if (!writer) {
    drop_system_stream(state.stream);
    return std::unexpected(writer.error());
  }

  SystemAudioCapture capture;
  capture.pump_stop = std::make_shared<std::atomic<bool>>(false);
  capture.shared = shared;
  // The future has to be taken here, before the promise moves into the thread with the rest of the
  // state.
  capture.stop_ack = state.stop_ack.get_future();
  capture.writer = std::move(writer->control);
  capture.sample_rate = sink->rate;
  state.feed = std::move(writer->feed);
  state.pump_stop = capture.pump_stop;
  state.level = std::move(level);
  try {
    capture.pump_thread = OwnedThread(system_audio_pump, std::move(state));
  } catch (const std::system_error& error) {
    // The state went with the failed thread: the stream is closed and the writer, its
    // sender gone, finishes the file by itself.
    return fail(kCouldNotStart, fmt::format("Could not start the system-audio thread: {}", os_error_text(error.code())));
  }
  log_info(kLogSystemAudio, "System-audio capture started");
  return capture;
}

// Returns true once the pump has acknowledged. A time-out gives false but leaves the future valid,
// so the call can be repeated; after a true result the future is spent and further calls give
// false.
bool stop_system_audio_pump(SystemAudioCapture& capture, std::chrono::milliseconds wait) {
  if (capture.pump_stop) capture.pump_stop->store(true, std::memory_order_release);
  if (capture.shared) wake_system_pump(*capture.shared);
  if (!capture.stop_ack.valid()) return false;
  if (capture.stop_ack.wait_for(wait) != std::future_status::ready) return false;
  try {
    capture.stop_ack.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // the pump ended without acknowledging
  }
}

}  // namespace tovalmie
