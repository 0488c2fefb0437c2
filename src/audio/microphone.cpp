/*
 * Turns a microphone choice into a running record stream. A lookup on the captures' connection
 * yields a device that carries that connection, and the stream opened on the device shares it. For
 * a recording, a track writer is spawned between the two steps, because it needs the device's rate
 * and the stream's handler needs the writer's feed. Samples then travel on the loop thread from
 * the handler through the mono mix to the dispatch, while a stream failure is recorded in the
 * track's stats.
 */
#include "audio/microphone.h"

#include <fmt/format.h>

#include "util/log.h"

namespace tovalmie {
namespace {

constexpr std::string_view kClientName = "Tovalmie";
constexpr std::string_view kStreamName = "Microphone";

// Compares descriptions among the sources that are not monitors; when two microphones share one,
// the first in the server's list wins. The connection arrives by value, so a failed lookup lets go
// of this handle.
std::expected<MicrophoneDevice, std::string> find_named(PulseConnectionPtr connection, const std::string& name) {
  auto sources = pulse_list_sources(*connection);
  if (!sources) return std::unexpected(sources.error());
  for (auto& source : *sources) {
    if (!source.is_monitor && source.description == name)
      return MicrophoneDevice{std::move(connection), std::move(source)};
  }
  return std::unexpected(fmt::format(fmt::runtime(kMicrophoneGone), name));
}

// Asks twice: the server info gives the default source's name, then a second query fetches that
// source. Each failure ends in the same text, so the server's own error is not passed on.
std::expected<MicrophoneDevice, std::string> find_default(PulseConnectionPtr connection) {
  const std::string none(kNoMicrophone);
  auto info = pulse_server_info(*connection);
  if (!info || info->default_source.empty()) return std::unexpected(none);
  auto source = pulse_source_by_name(*connection, info->default_source);
  // A monitor as the default source (a machine without a microphone) would record the
  // speakers into the microphone track.
  if (!source || source->is_monitor) return std::unexpected(none);
  return MicrophoneDevice{std::move(connection), std::move(*source)};
}

}  // namespace

void pause_microphone_stream(MicrophoneStream& stream) {
  if (stream.stream) pause_pulse_record(*stream.stream);
}

std::expected<MicrophoneDevice, std::string> open_microphone_device(const std::optional<std::string>& name) {
  auto connection = connect_capture_pulse(kClientName);
  if (!connection) {
    if (!name) return std::unexpected(std::string(kNoMicrophone));
    return std::unexpected(fmt::format("Could not reach the sound server: {}", connection.error()));
  }
  auto device = name ? find_named(std::move(*connection), *name) : find_default(std::move(*connection));
  if (!device) return device;
  const PulseSource& source = device->source;
  // The stream's block size is a product of rate and channels, and a recording also hands both to
  // its writer or sink, so bad values are refused before any of these exists.
  if (source.rate == 0 || source.channels == 0 || source.channels > kPulseMaxChannels)
    return std::unexpected(fmt::format("Failed to configure microphone: the device reports {} Hz and {} channels",
                                       source.rate, source.channels));
  return device;
}

std::expected<MicrophoneStream, std::string> start_microphone_stream(const MicrophoneDevice& device,
                                                                     std::uint8_t channels,
                                                                     PulseRecordHandlers handlers) {
  // Channel map and 16-bit format carry over when the caller keeps the source's channel count;
  // with another count the map is empty, which asks for the default layout, and the samples come
  // as float. A block is 100 ms of frames: 48000 * 100 / 1000 = 4800, while 11025 Hz truncates to
  // 1102. The product is 64-bit so that a high rate cannot overflow before the division.
  const PulseRecordSpec spec{
      .source = device.source.name,
      .rate = device.source.rate,
      .channels = channels,
      .channel_map = channels == device.source.channels ? device.source.channel_map : std::string(),
      .s16 = device.source.s16 && channels == device.source.channels,
      .stream_name = std::string(kStreamName),
      .block_frames = static_cast<std::uint32_t>(std::uint64_t{device.source.rate} * kPulseFragment.count() / 1000),
  };
  auto stream = open_pulse_record(device.connection, spec, std::move(handlers));
  if (!stream) {
    const char* form = stream.error().step == PulseRecordStep::Create ? "Failed to start microphone: {}"
                                                                      : "Failed to activate microphone: {}";
    return std::unexpected(fmt::format(fmt::runtime(form), stream.error().message));
  }
  return MicrophoneStream{std::move(*stream)};
}

std::expected<MicrophoneCapture, std::string> start_microphone_capture(const std::optional<std::string>& microphone_name,
                                                                       const std::filesystem::path& track_path,
                                                                       LevelCell level, MonoTime recording_start,
                                                                       Clock clock) {
  auto device = open_microphone_device(microphone_name);
  if (!device) return std::unexpected(device.error());
  const std::uint32_t rate = device->source.rate;
  const std::uint8_t channels = device->source.channels;

  auto writer = spawn_track_writer(track_path, rate, recording_start, std::move(clock));
  if (!writer) return std::unexpected(writer.error());
  // The failure handler gets its own reference, because `control` is moved into the result below
  // while the handler may already be running.
  std::shared_ptr<TrackStats> stats = writer->control.stats;
  // The sink lives inside the stream's handlers, so it goes (and with it the writer's
  // sender) exactly when the stream goes.
  auto sink = std::make_shared<CaptureSink>(CaptureSink{
      .feed = std::move(writer->feed), .level = std::move(level), .channels = channels, .sample_rate = rate});
  PulseRecordHandlers handlers{
      .on_samples = [sink](std::span<const float> samples) { meeting_mic_input_f32(*sink, samples); },
      .on_failure = [stats](const std::string& error) { meeting_mic_stream_error(*stats, error); },
  };
  // Leaves ownership to the copy inside `on_samples`; a reference kept here would hold the
  // writer's feed open until this function returns, even after a failed start had dropped the
  // handlers.
  sink.reset();
  auto stream = start_microphone_stream(*device, channels, std::move(handlers));
  if (!stream) return std::unexpected(stream.error());
  return MicrophoneCapture{std::move(*stream), std::move(writer->control), rate};
}

void meeting_mic_input_f32(CaptureSink& sink, std::span<const float> samples) {
  dispatch_captured_samples(downmix_to_mono(samples, sink.channels), sink.feed, *sink.level);
}

void meeting_mic_stream_error(TrackStats& stats, std::string_view error) {
  stats.capture_failed.store(true, std::memory_order_relaxed);
  log_error(kLogMeeting, "Microphone stream error: {}", error);
}

}  // namespace tovalmie
