// The microphone half of a recording: picks the input device, creates the microphone
// track's writer and runs a record stream whose buffers are mixed to mono and handed
// to the dispatch as the microphone track.
//
// Devices are the sound server's input sources that are not monitors (a monitor
// carries what the speakers play); a device's name is its description, as the desktop's
// sound settings show it, compared byte for byte. No name means the server's default
// source, which must itself be a microphone. The stream records 32-bit float at the
// source's own rate and channel layout (the server converts any other sample format).
//
// After a start the stream runs until its `MicrophoneStream` is dropped. When the
// device goes away the stream fails for good: `capture_failed` is set, one error line
// is logged, and the writer pads the track with silence up to the stop; the stream is
// never moved to another source.
//
// Threads: `start_microphone_capture` and `open_microphone_device` wait on the sound
// server and run on a worker thread. The data and failure callbacks run on the
// captures' loop thread (shared with system audio) and touch only their `CaptureSink`
// and `TrackStats`. Drop or pause a stream from any thread but that loop thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/dispatch.h"
#include "audio/pulse.h"
#include "audio/samples.h"
#include "audio/track_writer.h"
#include "util/time.h"

namespace tovalmie {

inline constexpr std::string_view kNoMicrophone = "No microphone is available";
// Placeholder: the requested name.
inline constexpr std::string_view kMicrophoneGone = "Microphone '{}' is no longer available";

// A running input stream. Dropping it stops the stream and releases the device.
struct MicrophoneStream {
  std::unique_ptr<PulseRecordStream> stream;
};

// Stops delivery, keeping the stream until it is dropped. Does not wait.
void pause_microphone_stream(MicrophoneStream& stream);

// The chosen device, with the connection its stream will use.
struct MicrophoneDevice {
  PulseConnectionPtr connection;
  PulseSource source;
};

// Finds the device: by name ("Microphone '{}' is no longer available" when no input
// device has it; "Could not reach the sound server: {}" or the server's text when the
// list cannot be read), else the default ("No microphone is available" when there is
// none, it cannot be read, or it is a monitor). Then checks its configuration
// ("Failed to configure microphone: {}").
std::expected<MicrophoneDevice, std::string> open_microphone_device(const std::optional<std::string>& name);

// Opens a float record stream on the device with the given handlers, which get blocks
// of 100 ms (`kPulseFragment`) of interleaved frames. Errors: "Failed
// to start microphone: {}" (the stream could not be made), "Failed to activate
// microphone: {}" (the server did not start it).
std::expected<MicrophoneStream, std::string> start_microphone_stream(const MicrophoneDevice& device,
                                                                     std::uint8_t channels,
                                                                     PulseRecordHandlers handlers);

struct MicrophoneCapture {
  MicrophoneStream stream;
  TrackControl writer;
  std::uint32_t sample_rate = 0;  // the track's rate: the device's own
};

// Starts the microphone track. On success the stream is already delivering to the
// writer of `track_path`. On failure whatever was opened is dropped; a writer already
// spawned finishes its (valid, possibly empty) file by itself. Errors: those of
// `open_microphone_device`, `spawn_track_writer` and `start_microphone_stream`.
std::expected<MicrophoneCapture, std::string> start_microphone_capture(const std::optional<std::string>& microphone_name,
                                                                       const std::filesystem::path& track_path,
                                                                       LevelCell level, MonoTime recording_start,
                                                                       Clock clock = {});

// The data callback: mono mix of one interleaved buffer, then the dispatch.
void meeting_mic_input_f32(CaptureSink& sink, std::span<const float> samples);

// The failure callback: sets `capture_failed` (never cleared) and logs "Microphone
// stream error: {}" under "tovalmie::meeting".
void meeting_mic_stream_error(TrackStats& stats, std::string_view error);

}  // namespace tovalmie
