// The microphone test: opens the chosen (or the default) microphone and keeps one live
// level up to date from every buffer it delivers, writing nothing anywhere.
//
// A test runs while its `MicrophoneTest` lives; the command layer keeps the running one
// in the application state's `mic_test` slot and drops it on "stop_mic_test", when the
// main window closes, when a recording starts and when a new test replaces it.
//
// The level is the RMS of all channels of the latest buffer together, capped at 1.0.
// When the device goes away the stream fails: one error line is logged and the level
// keeps its last value until the test is dropped.
//
// Threads: `open_mic_test` waits on the sound server and runs on a worker thread. The
// stream's callbacks run on the captures' loop thread and only store into `level`; the
// level query reads it without a lock.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/microphone.h"
#include "audio/samples.h"

namespace tovalmie {

inline constexpr std::string_view kMeetingBeingRecorded = "A meeting is being recorded";

struct MicrophoneTest {
  MicrophoneStream stream;  // the callbacks' state lives inside it, for as long as it runs
  LevelCell level;          // 0 at the start
};

// Checks `recording_active` first (it takes the library lock only for that look) and
// refuses with "A meeting is being recorded" before any device is touched; then opens
// the device as a recording would (the same error texts) and starts the stream.
// The caller stores the result in the `mic_test` slot under its lock, which drops (and
// so stops) any test running there; on failure a running test is left alone.
std::expected<MicrophoneTest, std::string> open_mic_test(const std::function<bool()>& recording_active,
                                                         const std::optional<std::string>& microphone_name);

// The data callback: the level of one interleaved buffer; an empty buffer changes nothing.
void mic_test_input_f32(std::atomic<std::uint32_t>& level, std::span<const float> samples);

// The failure callback: logs "Microphone test stream error: {}" under "tovalmie::audio".
void mic_test_stream_error(std::string_view error);

}  // namespace tovalmie
