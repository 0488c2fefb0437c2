/*
 * Scoring a frame and cutting phrases are separate halves that share no state; the caller carries
 * the probability from one to the other. Scoring asks the model while the detector holds a session
 * and otherwise measures loudness, so a number comes back either way. While waiting, samples
 * circulate in the ring; a speech frame moves them into the growing segment, and later frames are
 * appended there directly. A long pause and the flush both end a phrase through `close_phrase`,
 * which leaves `total_samples` running because the times are taken from it.
 */
#include "speech/vad.h"

#include <cmath>
#include <utility>

#include "util/log.h"

namespace tovalmie {

namespace {

constexpr double kSampleRate = static_cast<double>(kVadSampleRate);

// `count` must not exceed `size`, which is unsigned and would wrap. Only the indexes move; dropped
// samples stay in the buffer until overwritten.
void drop_oldest(PreRollRing& ring, std::size_t count) {
  ring.head = (ring.head + count) % ring.buffer.size();
  ring.size -= count;
}

// Appends `samples`, then drops the oldest until at most 4,800 remain. The ring holds
// 4,800 plus one frame, so a frame always fits before the drop; of a longer push only
// its newest 4,800 samples can remain anyway.
void push_pre_roll(PreRollRing& ring, std::span<const float> samples) {
  const std::size_t capacity = ring.buffer.size();
  if (samples.size() > kVadPreRollSamples) samples = samples.last(kVadPreRollSamples);
  // Takes effect only for pushes longer than a frame: with 4,800 held and 4,800 coming, 4,320 go
  // first, so the writes below cannot run over samples still held.
  if (ring.size + samples.size() > capacity) drop_oldest(ring, ring.size + samples.size() - capacity);
  for (const float sample : samples) ring.buffer[(ring.head + ring.size++) % capacity] = sample;
  if (ring.size > kVadPreRollSamples) drop_oldest(ring, ring.size - kVadPreRollSamples);
}

// Ends the open phrase; its samples leave the segmenter either way.
std::optional<SpeechSegment> close_phrase(SpeechSegmenter& segmenter) {
  segmenter.in_speech = false;
  segmenter.silence_samples = 0;
  segmenter.pre_roll.head = 0;
  segmenter.pre_roll.size = 0;
  std::vector<float> samples = std::exchange(segmenter.segment, {});
  const std::uint64_t speech = std::exchange(segmenter.speech_samples, 0);
  // With full frames, eight of speech (3,840 samples) are too few and nine (4,320) are enough.
  if (speech < kVadMinSpeechSamples) return std::nullopt;
  return SpeechSegment{std::move(samples), static_cast<double>(segmenter.start_sample) / kSampleRate,
                       static_cast<double>(segmenter.total_samples) / kSampleRate};
}

}  // namespace

VoiceActivityDetector make_voice_activity_detector(const std::filesystem::path& model_path) {
  VoiceActivityDetector detector;
  auto session = open_vad_model(model_path);
  if (!session) {
    log_warn(kLogVad, "Live VAD model could not be loaded; using energy-based phrase boundaries: {}", session.error());
    return detector;
  }
  detector.session = std::move(*session);
  return detector;
}

float vad_speech_probability(VoiceActivityDetector& detector, std::span<const float> frame) {
  if (detector.session) {
    auto probability = run_vad_model(*detector.session, frame);
    if (probability) return *probability;
    log_warn(kLogVad, "Live VAD inference failed; using energy fallback: {}", probability.error());
    detector.session.reset();
  }
  return vad_energy_probability(frame);
}

float vad_energy_probability(std::span<const float> frame) {
  double sum = 0.0;
  for (const float sample : frame) sum += static_cast<double>(sample) * static_cast<double>(sample);
  // The divisor is fixed, so a short last frame counts as quieter: 240 samples of 0.01 give about
  // 0.0071 and score 0.0.
  const double rms = std::sqrt(sum / static_cast<double>(kVadFrameSamples));
  return rms >= kVadEnergyThreshold ? 1.0f : 0.0f;
}

std::optional<SpeechSegment> push_vad_frame(SpeechSegmenter& segmenter, std::span<const float> samples,
                                            float probability) {
  const std::uint64_t before = segmenter.total_samples;
  const std::uint64_t count = samples.size();
  // Counted before any branch, so the end time of a phrase closed by this frame includes the
  // frame.
  segmenter.total_samples += count;

  if (segmenter.in_speech) {
    segmenter.segment.insert(segmenter.segment.end(), samples.begin(), samples.end());
    if (probability >= kVadSpeechProbability) {
      segmenter.speech_samples += count;
      segmenter.silence_samples = 0;
      return std::nullopt;
    }
    if (probability > kVadSilenceProbability) {
      // A doubtful frame ends a pause but is no speech.
      segmenter.silence_samples = 0;
      return std::nullopt;
    }
    segmenter.silence_samples += count;
    // Full frames reach the limit at the fourteenth in a row: 13 hold 6,240 samples, 14 hold
    // 6,720.
    if (segmenter.silence_samples < kVadCloseSilenceSamples) return std::nullopt;
    return close_phrase(segmenter);
  }

  if (probability >= kVadSpeechProbability) {
    const std::uint64_t lead_in = segmenter.pre_roll.size;
    segmenter.in_speech = true;
    // The lead-in directly precedes this frame: 48,000 samples before it and 4,800 in the ring
    // give 43,200, or 2.7 s.
    segmenter.start_sample = before >= lead_in ? before - lead_in : 0;
    segmenter.segment = pre_roll_samples(segmenter.pre_roll);
    segmenter.pre_roll.head = 0;
    segmenter.pre_roll.size = 0;
    segmenter.segment.insert(segmenter.segment.end(), samples.begin(), samples.end());
    segmenter.speech_samples = count;
    segmenter.silence_samples = 0;
    return std::nullopt;
  }
  // Doubtful frames land here too, since only the speech threshold opens a phrase.
  push_pre_roll(segmenter.pre_roll, samples);
  return std::nullopt;
}

std::optional<SpeechSegment> flush_open_segment(SpeechSegmenter& segmenter) {
  if (!segmenter.in_speech) return std::nullopt;
  return close_phrase(segmenter);
}

std::vector<float> pre_roll_samples(const PreRollRing& ring) {
  std::vector<float> out;
  out.reserve(ring.size);
  for (std::size_t i = 0; i < ring.size; ++i) out.push_back(ring.buffer[(ring.head + i) % ring.buffer.size()]);
  return out;
}

}  // namespace tovalmie
