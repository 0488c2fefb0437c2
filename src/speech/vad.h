// Voice-activity detection and phrase cutting: turns a stream of 16 kHz mono samples,
// in frames of 480 (30 ms), into spoken phrases.
//
// `VoiceActivityDetector` gives each frame a speech probability from the voice-activity
// model (speech/vad_session.h) or, once the model is missing or has failed, from the
// energy rule: 1.0 when the frame's RMS is at least 0.008, else 0.0. A model that fails
// once is dropped for good, with one warning.
//
// `SpeechSegmenter` states and the frames that move between them (`push_vad_frame`):
//   waiting   -> in speech  a frame with probability >= 0.5; the phrase starts with the
//                           lead-in (up to 300 ms heard before it) and that frame
//   in speech -> waiting    the run of frames at probability <= 0.35 reaches 6,400
//                           samples (400 ms), or `flush_open_segment` at the end of the
//                           stream; the phrase is returned only when its frames at
//                           probability >= 0.5 hold at least 4,000 samples (250 ms)
// Inside a phrase every frame joins it; a frame between 0.35 and 0.5 ends a silence
// run without counting as speech. Closing empties the lead-in, so the next phrase's
// lead-in starts afresh. Times count from the first sample ever pushed.
//
// Calling order per frame: `vad_speech_probability`, then `push_vad_frame` with the same
// samples. Threads: both objects belong to one thread (the live worker's); no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "speech/vad_session.h"

namespace tovalmie {

struct VoiceActivityDetector {
  // Absent: energy rule only. Once absent it never comes back; the states live in it.
  std::optional<VadModelSession> session;
};

inline constexpr double kVadEnergyThreshold = 0.008;
inline constexpr float kVadSpeechProbability = 0.5f;
inline constexpr float kVadSilenceProbability = 0.35f;
inline constexpr std::uint64_t kVadCloseSilenceSamples = 6400;
inline constexpr std::uint64_t kVadMinSpeechSamples = 4000;
inline constexpr std::size_t kVadPreRollSamples = 4800;
inline constexpr std::size_t kVadPreRollCapacity = kVadPreRollSamples + kVadFrameSamples;

// Never fails: without a usable model the detector uses the energy rule, after the
// load warning (target "tovalmie::vad").
VoiceActivityDetector make_voice_activity_detector(const std::filesystem::path& model_path);

// The speech probability of one frame of 480 samples. Never fails: a model failure
// logs the inference warning, drops the model and answers by the energy rule.
float vad_speech_probability(VoiceActivityDetector& detector, std::span<const float> frame);

// 1.0 when the RMS of the frame (its squares summed in double, over 480) is at least
// 0.008, else 0.0 (also for NaN).
float vad_energy_probability(std::span<const float> frame);

// A cut phrase, lead-in and closing pause included.
struct SpeechSegment {
  std::vector<float> samples;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
};

// The lead-in: the newest samples heard while waiting, oldest first, at most 4,800. A
// ring of fixed capacity, so it never grows.
struct PreRollRing {
  std::vector<float> buffer = std::vector<float>(kVadPreRollCapacity);
  std::size_t head = 0;  // index of the oldest sample
  std::size_t size = 0;
};

struct SpeechSegmenter {
  PreRollRing pre_roll;
  std::vector<float> segment;
  bool in_speech = false;
  std::uint64_t start_sample = 0;
  std::uint64_t total_samples = 0;
  std::uint64_t speech_samples = 0;
  std::uint64_t silence_samples = 0;
};

// Adds one frame with its probability (480 samples; fewer only for the last frame of a
// stream, and every counter then counts only those). Returns the phrase this frame
// closed, when it had enough speech.
std::optional<SpeechSegment> push_vad_frame(SpeechSegmenter& segmenter, std::span<const float> samples,
                                            float probability);

// At the end of a stream: closes an open phrase and returns it when it had enough speech.
std::optional<SpeechSegment> flush_open_segment(SpeechSegmenter& segmenter);

// The lead-in, oldest first (for tests and the phrase start).
std::vector<float> pre_roll_samples(const PreRollRing& ring);

}  // namespace tovalmie
