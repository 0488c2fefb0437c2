#include "speech/vad.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "audio/resampling.h"
#include "audio/wav.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/speech_models.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::size_t kFrame = kVadFrameSamples;

std::vector<float> frame_of(float value, std::size_t count = kFrame) { return std::vector<float>(count, value); }

// Pushes `count` frames at probability `p`; frame k holds the value `first + k`, so the
// order of samples in a phrase can be checked. Returns the segments that came out.
std::vector<SpeechSegment> push_frames(SpeechSegmenter& segmenter, int count, float p, float first = 0.0f) {
  std::vector<SpeechSegment> out;
  for (int k = 0; k < count; ++k)
    if (auto segment = push_vad_frame(segmenter, frame_of(first + static_cast<float>(k)), p))
      out.push_back(std::move(*segment));
  return out;
}

int count_lines(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(SpeechSegmenter, LeadIn) {
  const struct {
    int silent_frames;
    std::uint64_t start_sample;
    std::size_t lead_in;
  } cases[] = {{0, 0, 0}, {4, 0, 1920}, {10, 0, 4800}, {11, 480, 4800}, {20, 4800, 4800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silent_frames);
    SpeechSegmenter segmenter;
    push_frames(segmenter, c.silent_frames, 0.0f, 100.0f);
    EXPECT_EQ(segmenter.pre_roll.size, c.lead_in);
    push_frames(segmenter, 9, 1.0f, 1.0f);
    EXPECT_EQ(segmenter.start_sample, c.start_sample);
    auto segments = push_frames(segmenter, 14, 0.0f, -1.0f);
    ASSERT_EQ(segments.size(), 1u);
    const SpeechSegment& segment = segments[0];
    EXPECT_DOUBLE_EQ(segment.start_seconds, static_cast<double>(c.start_sample) / 16000.0);
    ASSERT_EQ(segment.samples.size(), c.lead_in + 23 * kFrame);
    // The lead-in is the newest silence, oldest first; then the phrase's frames.
    if (c.lead_in > 0) {
      EXPECT_EQ(segment.samples.front(), 100.0f + static_cast<float>(c.silent_frames - c.lead_in / kFrame));
      EXPECT_EQ(segment.samples[c.lead_in - 1], 100.0f + static_cast<float>(c.silent_frames - 1));
    }
    EXPECT_EQ(segment.samples[c.lead_in], 1.0f);
    EXPECT_EQ(segment.samples.back(), -1.0f + 13.0f);
  }
}

TEST(SpeechSegmenter, ProbabilityBoundaries) {
  SpeechSegmenter segmenter;
  // Just below 0.5 is no start; 0.5 is.
  push_frames(segmenter, 1, std::nextafter(0.5f, 0.0f));
  EXPECT_FALSE(segmenter.in_speech);
  push_frames(segmenter, 1, 0.5f);
  ASSERT_TRUE(segmenter.in_speech);
  push_frames(segmenter, 8, 0.5f);
  EXPECT_EQ(segmenter.speech_samples, 9 * kFrame);

  // 0.35 is silence; 0.4 ends the silence run without counting as speech.
  EXPECT_TRUE(push_frames(segmenter, 13, 0.35f).empty());
  EXPECT_EQ(segmenter.silence_samples, 13 * kFrame);
  EXPECT_TRUE(push_frames(segmenter, 1, 0.4f).empty());
  EXPECT_EQ(segmenter.silence_samples, 0u);
  EXPECT_EQ(segmenter.speech_samples, 9 * kFrame);
  EXPECT_TRUE(push_frames(segmenter, 13, 0.35f).empty());
  EXPECT_TRUE(segmenter.in_speech);

  // The fourteenth silent frame in a row closes the phrase, with every frame in it
  // after the doubtful first frame as its lead-in.
  auto segments = push_frames(segmenter, 1, 0.35f);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].samples.size(), (1 + 9 + 13 + 1 + 13 + 1) * kFrame);
  EXPECT_DOUBLE_EQ(segments[0].start_seconds, 0.0);
  EXPECT_DOUBLE_EQ(segments[0].end_seconds, (1 + 9 + 13 + 1 + 13 + 1) * kFrame / 16000.0);
  EXPECT_FALSE(segmenter.in_speech);
}

TEST(SpeechSegmenter, MinimumSpeech) {
  const struct {
    int speech_frames;
    bool kept;
  } cases[] = {{8, false}, {9, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speech_frames);
    SpeechSegmenter segmenter;
    push_frames(segmenter, 3, 0.0f);
    push_frames(segmenter, c.speech_frames, 0.9f);
    auto segments = push_frames(segmenter, 14, 0.0f);
    EXPECT_EQ(segments.size(), c.kept ? 1u : 0u);
    // Either way the samples left the segmenter and the next lead-in starts empty.
    EXPECT_TRUE(segmenter.segment.empty());
    EXPECT_EQ(segmenter.pre_roll.size, 0u);
    EXPECT_EQ(segmenter.speech_samples, 0u);
    const std::uint64_t before = segmenter.total_samples;
    push_frames(segmenter, 1, 0.9f);
    EXPECT_EQ(segmenter.start_sample, before);
    EXPECT_EQ(segmenter.segment.size(), kFrame);
  }
}

TEST(SpeechSegmenter, ShortLastFrameAndFlush) {
  SpeechSegmenter segmenter;
  EXPECT_FALSE(flush_open_segment(segmenter).has_value());

  push_frames(segmenter, 8, 0.9f);
  // 3,840 speech samples: a short last frame of 100 more brings the phrase to 3,940.
  EXPECT_FALSE(push_vad_frame(segmenter, frame_of(0.5f, 100), 0.9f).has_value());
  EXPECT_EQ(segmenter.total_samples, 8 * kFrame + 100);
  EXPECT_EQ(segmenter.speech_samples, 8 * kFrame + 100);
  EXPECT_FALSE(flush_open_segment(segmenter).has_value());
  EXPECT_FALSE(segmenter.in_speech);

  push_frames(segmenter, 9, 0.9f);
  push_vad_frame(segmenter, frame_of(0.0f, 40), 0.0f);
  EXPECT_EQ(segmenter.silence_samples, 40u);
  auto flushed = flush_open_segment(segmenter);
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(flushed->samples.size(), 9 * kFrame + 40);
  EXPECT_DOUBLE_EQ(flushed->end_seconds, static_cast<double>(segmenter.total_samples) / 16000.0);
  EXPECT_FALSE(flush_open_segment(segmenter).has_value());
}

TEST(SpeechSegmenter, LeadInRingNeverGrows) {
  SpeechSegmenter segmenter;
  const float* storage = segmenter.pre_roll.buffer.data();
  for (int k = 0; k < 50; ++k) {
    push_vad_frame(segmenter, frame_of(static_cast<float>(k)), 0.0f);
    ASSERT_LE(segmenter.pre_roll.size, kVadPreRollSamples);
  }
  // A push longer than the lead-in keeps its own newest samples.
  std::vector<float> long_push(6000);
  for (std::size_t i = 0; i < long_push.size(); ++i) long_push[i] = static_cast<float>(i);
  push_vad_frame(segmenter, long_push, 0.0f);
  EXPECT_EQ(segmenter.pre_roll.buffer.data(), storage);
  EXPECT_EQ(segmenter.pre_roll.buffer.size(), kVadPreRollCapacity);
  const std::vector<float> lead_in = pre_roll_samples(segmenter.pre_roll);
  ASSERT_EQ(lead_in.size(), kVadPreRollSamples);
  EXPECT_EQ(lead_in.front(), 1200.0f);
  EXPECT_EQ(lead_in.back(), 5999.0f);
}

TEST(VoiceActivityDetector, EnergyRule) {
  const struct {
    float amplitude;
    float probability;
  } cases[] = {{0.008f, 1.0f}, {-0.008f, 1.0f}, {0.0079f, 0.0f}, {0.0f, 0.0f}, {0.5f, 1.0f},
               {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amplitude);
    EXPECT_EQ(vad_energy_probability(frame_of(c.amplitude)), c.probability);
  }
}

TEST(VoiceActivityDetector, WithoutAModel) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "garbage.onnx", "not a model").has_value());
  const struct {
    std::string name;
    fs::path path;
    std::string reason;  // the start of the failure text
  } cases[] = {
      {"missing", dir / "silero_vad.onnx", fmt::format("File at `{}` does not exist", (dir / "silero_vad.onnx").string())},
      {"unreadable", dir / "garbage.onnx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    VoiceActivityDetector detector = make_voice_activity_detector(c.path);
    EXPECT_FALSE(detector.session.has_value());
    EXPECT_NE(log.text().find("[WARN][tovalmie::vad] Live VAD model could not be loaded; using energy-based phrase "
                              "boundaries: " +
                              c.reason),
              std::string::npos)
        << log.text();
    EXPECT_EQ(vad_speech_probability(detector, frame_of(0.008f)), 1.0f);
    EXPECT_EQ(vad_speech_probability(detector, frame_of(0.0079f)), 0.0f);
  }
}

TEST(VoiceActivityDetector, ModelProbability) {
  LogCapture log;
  VoiceActivityDetector detector = make_voice_activity_detector(test_model("vad/level.onnx"));
  ASSERT_TRUE(detector.session.has_value());
  // The energy rule would say 1.0 for both.
  EXPECT_EQ(vad_speech_probability(detector, frame_of(0.2f)), 0.4f);
  EXPECT_EQ(vad_speech_probability(detector, frame_of(-0.25f)), 0.5f);
  EXPECT_EQ(log.text(), "");
}

TEST(VoiceActivityDetector, StatesAreFedBack) {
  VoiceActivityDetector detector = make_voice_activity_detector(test_model("vad/counting.onnx"));
  ASSERT_TRUE(detector.session.has_value());
  // Each run adds 1 to h and to c and says 0.05 * (h + c) of its input states.
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(vad_speech_probability(detector, frame_of(0.0f)), 0.1f * static_cast<float>(k), 1e-6f);
  }
  ASSERT_TRUE(detector.session.has_value());
  EXPECT_EQ(detector.session->h, std::vector<float>(kVadStateValues, 5.0f));
  EXPECT_EQ(detector.session->c, std::vector<float>(kVadStateValues, 5.0f));
}

TEST(VoiceActivityDetector, BrokenModelWarnsOnce) {
  LogCapture log;
  VoiceActivityDetector detector = make_voice_activity_detector(test_model("vad/no-cn.onnx"));
  ASSERT_TRUE(detector.session.has_value());
  // The model would say 0.4 here; the energy rule says 1.0 from the failing frame on.
  EXPECT_EQ(vad_speech_probability(detector, frame_of(0.2f)), 1.0f);
  EXPECT_FALSE(detector.session.has_value());
  EXPECT_EQ(vad_speech_probability(detector, frame_of(0.2f)), 1.0f);
  EXPECT_EQ(vad_speech_probability(detector, frame_of(0.0f)), 0.0f);
  const std::string text = log.text();
  EXPECT_EQ(count_lines(text, "Live VAD inference failed"), 1) << text;
  EXPECT_NE(text.find("[WARN][tovalmie::vad] Live VAD inference failed; using energy fallback: Missing output: cn"),
            std::string::npos)
      << text;
}

// Runs espeak-ng to say `text` into a WAV file; false when it cannot. Its sound library
// makes a folder in the runtime folder even when it only writes a file: the test's own.
bool speak(const std::string& text, const fs::path& wav) {
  const fs::path folder = wav.parent_path();
  return testing::run_child({"espeak-ng", "-v", "en", "-w", wav.string(), text}, {{"XDG_RUNTIME_DIR", folder.string()}},
                            folder)
             .exit_code == 0;
}

// The WAV file's first channel as 16 kHz floats.
std::vector<float> read_speech(const fs::path& wav) {
  auto reader = open_wav_reader(wav);
  if (!reader) return {};
  std::vector<std::int16_t> pcm(reader->total_samples);
  const std::size_t read = read_wav_samples(*reader, pcm).value_or(0);
  std::vector<float> samples;
  for (std::size_t i = 0; i < read; i += reader->spec.channels) samples.push_back(pcm[i] / 32768.0f);
  return resample_to_16k(samples, reader->spec.sample_rate);
}

// The published model (fetched by set-up when it can be) on words said by espeak-ng,
// between a second and a half of digital silence on either side.
TEST(VoiceActivityDetector, PublishedModelOnSpokenWords) {
  const fs::path model = fs::path(TOVALMIE_SOURCE_DIR) / ".deps" / "silero-vad" / "silero_vad.onnx";
  if (!fs::exists(model)) GTEST_SKIP() << "no published voice-activity model in .deps";
  TempDir dir;
  if (!speak("Good morning everyone, the quarterly numbers look much better than expected.", dir / "speech.wav"))
    GTEST_SKIP() << "espeak-ng is not available";
  const std::vector<float> speech = read_speech(dir / "speech.wav");
  ASSERT_GT(speech.size(), 16000u);
  std::vector<float> stream(16000, 0.0f);
  stream.insert(stream.end(), speech.begin(), speech.end());
  stream.resize(stream.size() + 24000, 0.0f);
  const double speech_start = 1.0, speech_end = 1.0 + static_cast<double>(speech.size()) / 16000.0;

  LogCapture log;
  VoiceActivityDetector detector = make_voice_activity_detector(model);
  ASSERT_TRUE(detector.session.has_value()) << log.text();
  SpeechSegmenter segmenter;
  std::vector<SpeechSegment> segments;
  float leading_max = 0.0f, speech_max = 0.0f;
  for (std::size_t at = 0; at + kFrame <= stream.size(); at += kFrame) {
    const std::span<const float> frame(stream.data() + at, kFrame);
    const float p = vad_speech_probability(detector, frame);
    if (at + kFrame <= 16000) leading_max = std::max(leading_max, p);
    if (at >= 16000 && at < 16000 + speech.size()) speech_max = std::max(speech_max, p);
    if (auto segment = push_vad_frame(segmenter, frame, p)) segments.push_back(std::move(*segment));
  }
  if (auto segment = flush_open_segment(segmenter)) segments.push_back(std::move(*segment));

  EXPECT_TRUE(detector.session.has_value()) << log.text();
  EXPECT_EQ(log.text(), "");
  EXPECT_LE(leading_max, kVadSilenceProbability);
  EXPECT_GE(speech_max, 0.9f);
  ASSERT_FALSE(segments.empty());
  // The phrases begin after the leading silence (less their lead-in) and cover the words.
  EXPECT_GE(segments.front().start_seconds, speech_start - 0.3 - 1e-9);
  EXPECT_LE(segments.front().start_seconds, speech_start + 0.5);
  EXPECT_GE(segments.back().end_seconds, speech_end - 0.3);
  EXPECT_LE(segments.back().end_seconds, speech_end + 1.0);
  for (const SpeechSegment& segment : segments)
    EXPECT_EQ(segment.samples.size(),
              static_cast<std::size_t>(std::llround((segment.end_seconds - segment.start_seconds) * 16000.0)));
}

}  // namespace
}  // namespace tovalmie
