/*
 * Runs the microphone outside a recording only to show its level: samples arrive through the
 * stream's handler, and their RMS goes into a cell shared with the caller.
 */
#include "audio/mic_test.h"

#include "util/log.h"

namespace tovalmie {

std::expected<MicrophoneTest, std::string> open_mic_test(const std::function<bool()>& recording_active,
                                                         const std::optional<std::string>& microphone_name) {
  // Asked before the device is opened, so a refused test leaves the microphone alone.
  if (recording_active()) return std::unexpected(std::string(kMeetingBeingRecorded));
  auto device = open_microphone_device(microphone_name);
  if (!device) return std::unexpected(device.error());

  // The handler captures its own copy of this handle, so moving ours into the result does not
  // affect it.
  LevelCell level = make_level_cell();
  PulseRecordHandlers handlers{
      .on_samples = [level](std::span<const float> samples) { mic_test_input_f32(*level, samples); },
      .on_failure = [](const std::string& error) { mic_test_stream_error(error); },
  };
  auto stream = start_microphone_stream(*device, device->source.channels, std::move(handlers));
  if (!stream) return std::unexpected(stream.error());
  return MicrophoneTest{std::move(*stream), std::move(level)};
}

void mic_test_input_f32(std::atomic<std::uint32_t>& level, std::span<const float> samples) {
  // An empty buffer keeps the last level.
  if (samples.empty()) return;
  store_level(level, rms_level(samples));
}

void mic_test_stream_error(std::string_view error) {
  log_error(kLogAudio, "Microphone test stream error: {}", error);
}

}  // namespace tovalmie
