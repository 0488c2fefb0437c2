// The live transcription worker: one thread per recording that takes the audio the
// recording's live mixer collects, cuts it into phrases (vad.h), transcribes each
// phrase with the shared engine (transcribe.h) and sends every non-empty text to the
// page as "meeting-live-transcript"; failures go out as
// "meeting-live-transcription-error". This version never starts it.
//
// Cycle (every 50 ms plus the cycle's work):
//   1. take every sample out of the live audio buffer (its lock held only for that);
//   2. frame them into 480-sample frames, the remainder waiting in the frame buffer;
//   3. when `stop` is set: run the partial frame (zero-padded for the detector, only
//      its real samples counted by the segmenter) and flush the open phrase;
//   4. transcribe the phrases the cycle closed, in order;
//   5. leave when `stop` is set, else sleep and go on.
// A stop set between steps 3 and 5 of one cycle ends the worker without the flush: the
// partial frame and the open phrase are dropped.
//
// Payload of "meeting-live-transcript": {"sequenceId", "startSeconds", "endSeconds",
// "text"} in that order; `sequenceId` counts sent texts from 1, without gaps. The
// error payload is the failure text as one JSON string.
//
// Threads and locks: the worker is the only reader of the live audio buffer. It sets
// `busy` (release) and then takes the engine lock for one phrase at a time, from
// before an optional model load until the transcription returns; the recorder reads
// `busy` (acquire) while it stops the worker. `stop` is read twice per cycle
// (acquire). Emission never waits for the page.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/shell.h"
#include "core/state.h"
#include "speech/transcribe.h"
#include "speech/vad.h"

namespace tovalmie {

inline constexpr std::string_view kLiveTranscriptEvent = "meeting-live-transcript";
inline constexpr std::string_view kLiveTranscriptionErrorEvent = "meeting-live-transcription-error";
inline constexpr std::string_view kVadModelFileName = "silero_vad.onnx";
inline constexpr auto kLiveCyclePeriod = std::chrono::milliseconds(50);

// 16 kHz mono samples in time order; the live mixer appends, the worker takes.
using LiveAudioBuffer = Guarded<std::vector<float>>;
// The shared engine holder behind the engine lock.
using EngineHandle = Shared<Guarded<TranscriptionManager>>;

struct LiveTranscriptionHandle {
  Shared<std::atomic<bool>> stop = make_shared_atomic(false);
  Shared<std::atomic<bool>> busy = make_shared_atomic(false);
  std::thread thread;
  // The worker's result: its texts in order, or the exception that ended it.
  std::future<std::vector<std::string>> texts;
};

// What the worker is given.
struct LiveWorkerContext {
  Shell shell;
  std::string event_name{kLiveTranscriptEvent};
  EngineHandle engine;
  Shared<LiveAudioBuffer> audio;
  Shared<std::atomic<bool>> stop;
  Shared<std::atomic<bool>> busy;
  std::filesystem::path vad_model;  // where the detector's model is looked for
};

// What the worker thread owns.
struct LiveWorkerState {
  VoiceActivityDetector detector;
  SpeechSegmenter segmenter;
  std::array<float, kVadFrameSamples> frame{};
  std::size_t fill = 0;  // 0 to 479 between cycles
  std::vector<std::string> texts;
  std::uint64_t sequence = 0;
};

// Starts the worker thread and returns at once. The model of the detector is the first
// of `<exe folder>/resources/models/silero_vad.onnx` and
// `<exe folder>/../share/tovalmie/silero_vad.onnx` that exists, else
// `models_dir()/silero_vad.onnx`. The error is the system's text when no thread could
// be started.
std::expected<LiveTranscriptionHandle, std::string> spawn_live_transcription_worker(Shell shell, EngineHandle engine,
                                                                                    Shared<LiveAudioBuffer> audio);

// Sets `stop`, waits in 50 ms steps while the worker holds the engine, joins it and
// returns its texts; the error is what ended the worker abnormally.
std::expected<std::vector<std::string>, std::string> stop_live_transcription_worker(LiveTranscriptionHandle& handle);

// The thread body: cycles until it finds `stop` set at the end of a cycle and returns
// the texts it sent.
std::vector<std::string> live_transcription_worker(const LiveWorkerContext& context);

// The voice-activity model's place; `exe_dir` is absent when it cannot be determined.
std::filesystem::path locate_vad_model(const std::optional<std::filesystem::path>& exe_dir,
                                       const std::filesystem::path& models);
// The folder of the running program, from /proc/self/exe.
std::optional<std::filesystem::path> current_exe_dir();

// Cycle steps, in the order the worker runs them.
LiveWorkerState make_live_worker_state(const std::filesystem::path& vad_model);
// Step 2: frames `samples` after what waits in the frame buffer.
std::vector<SpeechSegment> frame_live_samples(LiveWorkerState& state, std::span<const float> samples);
// Step 3: the partial frame and the open phrase at the end of the stream.
std::vector<SpeechSegment> finish_live_stream(LiveWorkerState& state);
// Step 4 for one phrase: engine use, the text kept and sent, or the failure sent.
void transcribe_live_segment(LiveWorkerState& state, const LiveWorkerContext& context, const SpeechSegment& segment);

}  // namespace tovalmie
