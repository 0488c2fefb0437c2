/*
 * Checks how two recorded tracks are levelled and joined into one 16 kHz mono mix. The tests go
 * from the inside out: reading a track in chunks, deriving a gain from it, mixing two spans of
 * samples, then a whole rebuild from files on disk. The rebuild tests share a fixture whose cancel
 * flag and shell can be changed while a rebuild runs, because the progress event sent after a
 * chunk is the hook through which a test cancels or damages a track midway. A failed or cancelled
 * rebuild must leave no partial file and must not touch an earlier mix.
 */
#include "processing/mixing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "processing/processing_progress.h"
#include "support/meeting_rows.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A sine of `freq` Hz whose RMS is `dbfs` decibels below full scale.
std::vector<float> sine_at(double dbfs, double seconds, std::uint32_t rate, double freq = 440.0) {
  // The RMS of a sine is its peak divided by the square root of 2, so the peak is scaled up by
  // that factor: -20 dB gives an RMS of 0.1 and a peak of about 0.141. At 0 dB the peak is about
  // 1.41, beyond full scale.
  const double amplitude = std::pow(10.0, dbfs / 20.0) * std::numbers::sqrt2;
  std::vector<float> v(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  return v;
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The expected payload is compared as text, so key order and the single decimal matter: 20 must
// appear as 20.0.
std::string progress(double processed, double total) {
  return fmt::format(R"({{"meetingId":"m1","phase":"mixing","processedSeconds":{:.1f},"totalSeconds":{:.1f}}})",
                     processed, total);
}

// Five samples read three at a time give 3, then 2, then an empty chunk. The end of the track is
// therefore a successful empty result and not an error, which is what a reading loop has to test
// for.
TEST(TrackChunks, ReadInFileOrderAsSampleOver32767) {
  TempDir tmp;
  const std::vector<std::int16_t> samples = {0, 32767, -32767, -32768, 16384};
  write_wav(tmp / "t.wav", 8000, samples);
  auto reader = open_wav_reader(tmp / "t.wav").value();
  auto first = read_track_chunk(reader, 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<float>{0.0f, 1.0f, -1.0f}));
  auto second = read_track_chunk(reader, 3);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_LT((*second)[0], -1.0f) << "-32768 reads slightly below -1";
  EXPECT_EQ((*second)[1], 16384.0f / 32767.0f);
  EXPECT_TRUE(read_track_chunk(reader, 3).value().empty());
}

// The expected gains follow from a target RMS of 0.1, a cap of 8 and a peak limit of 0.9. At -40
// dB the RMS is 0.01, which asks for 10 and gets 8. At -10 dB it is about 0.316, so the gain is
// about 0.316 too. At -52 dB it is about 0.0025, below the 0.003 threshold, so the gain stays 1
// instead of rising to the cap.
TEST(NormalisationGain, FromTheLoudWindowsAndThePeak) {
  const std::uint32_t rate = 16000;
  auto spiked = sine_at(-40, 2, rate);
  // One sample is enough to hold the gain down: without it this track would get 8, with it about
  // 0.9 / 0.95 = 0.947.
  spiked[100] = 0.95f;
  // 0.95 * 32767 is 31128.65 and the fraction is dropped, so the expected gain has to use the
  // stored peak.
  const float spike = 31128.0f / 32767.0f;  // 0.95 as the track stores it
  const struct {
    const char* name;
    std::vector<float> samples;
    float gain;
  } cases[] = {
      {"silence", std::vector<float>(rate * 2, 0.0f), 1.0f},
      {"two loud windows", concat(sine_at(-20, 0.2, rate), std::vector<float>(rate, 0.0f)), 1.0f},
      {"quiet track raised to the cap", sine_at(-40, 2, rate), 8.0f},
      {"loud track lowered", sine_at(-10, 2, rate), 0.1f / std::pow(10.0f, -0.5f)},
      {"peak holds the gain", spiked, 0.9f / spike},
      {"under 0.003 RMS is not loud", sine_at(-52, 2, rate), 1.0f},
  };
  TempDir tmp;
  std::atomic<bool> cancel{false};
  // In the "two loud windows" case the second of silence must not count: averaged over all 1.2 s
  // the RMS would be about 0.041 and the gain about 2.4 instead of 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_wav_f32(tmp / "t.wav", rate, c.samples);
    auto gain = track_normalisation_gain(tmp / "t.wav", cancel);
    ASSERT_TRUE(gain) << gain.error();
    EXPECT_FLOAT_EQ(*gain, c.gain);
  }
}

TEST(NormalisationGain, FailuresAndCancellation) {
  TempDir tmp;
  std::atomic<bool> cancel{false};
  auto missing = track_normalisation_gain(tmp / "none.wav", cancel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to read track levels: No such file or directory (os error 2)");

  // The track is readable here, so the error can come only from the flag.
  write_wav_f32(tmp / "t.wav", 16000, sine_at(-20, 1, 16000));
  cancel = true;
  auto cancelled = track_normalisation_gain(tmp / "t.wav", cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), kProcessingCancelled);
}

TEST(MixTracks, AntiPhaseGuardMovesTheWeightByAFixedStep) {
  const auto mic = sine_at(-20, 0.1, 16000);  // one 1,600-sample block
  std::vector<float> inverted(mic.size());
  std::transform(mic.begin(), mic.end(), inverted.begin(), std::negate<>());

  float weight = 1.0f;
  mix_tracks(std::span(mic).first(1599), std::span(inverted).first(1599), weight, 1.0f, 1.0f);
  EXPECT_GT(weight, 0.55f) << "not there after 1,599 samples";

  // The call above left the weight near 0.5503, so it is set back before the exact count.
  weight = 1.0f;
  auto out = mix_tracks(mic, inverted, weight, 1.0f, 1.0f);
  EXPECT_EQ(weight, 0.55f) << "there after exactly 1,600";
  float w = 1.0f;
  for (std::size_t i = 0; i < mic.size(); ++i) {
    // The weight moves before it is applied, so the first sample is already mixed with 0.99971875.
    // The clamp shortens the last step to whatever is left, which keeps the weight from passing
    // 0.55.
    w += std::clamp(0.55f - w, -0.00028125f, 0.00028125f);
    ASSERT_EQ(out[i], std::tanh(mic[i] + w * inverted[i])) << i;
  }

  // In phase again: back to 1.0 at the same rate.
  mix_tracks(mic, mic, weight, 1.0f, 1.0f);
  EXPECT_EQ(weight, 1.0f);
}

TEST(MixTracks, TheLongerTrackGoesOnAloneAndOutputStaysWithinFullScale) {
  // With a gain of 4 the peak reaches about 5.7 before limiting, so only tanh keeps the output
  // within 1.0.
  const auto mic = sine_at(0, 0.2, 16000);       // 3,200 samples at full loudness
  const auto system = sine_at(-6, 0.05, 16000);  // 800 samples
  float weight = 0.7f;
  auto out = mix_tracks(mic, system, weight, 4.0f, 4.0f);
  ASSERT_EQ(out.size(), mic.size());
  // After sample 800 the system track has ended, and the weight no longer has a part in the
  // output.
  for (std::size_t i = 800; i < out.size(); ++i) ASSERT_EQ(out[i], std::tanh(4.0f * mic[i])) << i;
  for (float x : out) ASSERT_LE(std::abs(x), 1.0f);
  // Blocks without both tracks aim at 1.0.
  EXPECT_GT(weight, 0.7f);

  weight = 1.0f;
  EXPECT_EQ(mix_tracks({}, system, weight, 1.0f, 1.0f).size(), system.size());
  EXPECT_TRUE(mix_tracks({}, {}, weight, 1.0f, 1.0f).empty());
}

// The members are initialised in order, so tmp has to stay ahead of the paths built from it and
// recorder ahead of shell.
struct MixFixture {
  TempDir tmp;
  fs::path microphone = tmp / "microphone.wav";
  fs::path system = tmp / "system-audio.wav";
  fs::path target = tmp / "meeting.wav";
  fs::path partial = tmp / "meeting.wav.partial";
  std::atomic<bool> cancel{false};
  RecordingShell recorder;
  Shell shell = recorder.shell();

  std::expected<void, std::string> rebuild(double duration) {
    return rebuild_meeting_mix(meeting_lasting("m1", duration), microphone, system, target, 1.0f,
                               1.0f, cancel, shell);
  }
};

// Both tracks have rates other than the mix's, so both are resampled; 50 s at 16,000 samples a
// second is the 800,000 checked below.
TEST(RebuildMix, FiftySecondsInTwentySecondChunks) {
  MixFixture f;
  write_wav_f32(f.microphone, 48000, sine_at(-20, 50, 48000));
  write_wav_f32(f.system, 44100, sine_at(-20, 50, 44100, 300));
  ASSERT_TRUE(f.rebuild(50.0));

  std::vector<std::string> payloads;
  for (const auto& e : f.recorder.named("meeting-processing-progress")) payloads.push_back(e.payload);
  // The last chunk holds only 10 s but counts as a full 20, and the resulting 60 is capped to the
  // meeting's 50.
  EXPECT_EQ(payloads, (std::vector<std::string>{progress(20, 50), progress(40, 50), progress(50, 50)}));
  auto mix = open_wav_reader(f.target);
  ASSERT_TRUE(mix) << mix.error();
  EXPECT_EQ(mix->spec.sample_rate, 16000u);
  EXPECT_EQ(mix->spec.channels, 1);
  EXPECT_EQ(mix->total_samples, 800'000u);
  EXPECT_FALSE(fs::exists(f.partial));
}

TEST(RebuildMix, SamplesAreTheLimitedMixOfBothTracks) {
  MixFixture f;
  // A constant stays constant through the resampler, so every output is known.
  write_wav_f32(f.microphone, 48000, std::vector<float>(48000, 0.25f));
  write_wav_f32(f.system, 32000, std::vector<float>(64000, 0.5f));
  // Called directly because the fixture's rebuild fixes both gains at 1.0.
  ASSERT_TRUE(rebuild_meeting_mix(meeting_lasting("m1", 2.0), f.microphone, f.system, f.target, 2.0f, 0.5f, f.cancel, f.shell));
  // 0.25 * 32767 = 8191.75 and 0.5 * 32767 = 16383.5, both cut to whole numbers when the tracks
  // are written.
  const float mic = 8191.0f / 32767.0f, sys = 16383.0f / 32767.0f;
  // The factor 1.0 is the system weight: two constants of the same sign are in phase, so it never
  // leaves its start.
  const auto both = static_cast<std::int16_t>(std::tanh(2.0f * mic + 1.0f * (0.5f * sys)) * 32767.0f);
  const auto system_only = static_cast<std::int16_t>(std::tanh(0.5f * sys) * 32767.0f);
  // The microphone lasts 1 s and the system track 2 s, hence 16,000 samples of both and 16,000 of
  // the system track alone.
  std::vector<std::int16_t> expected(16000, both);
  expected.insert(expected.end(), 16000, system_only);
  EXPECT_EQ(read_all_samples(f.target), expected);
}

TEST(RebuildMix, CancellationLeavesNoPartialAndTheEarlierMixUnchanged) {
  for (bool before_start : {true, false}) {
    SCOPED_TRACE(before_start ? "cancelled before the first chunk" : "cancelled after the first chunk");
    MixFixture f;
    write_wav_f32(f.microphone, 48000, sine_at(-20, 50, 48000));
    write_wav_f32(f.system, 48000, sine_at(-20, 50, 48000));
    write_bytes(f.target, "earlier mix");
    f.cancel = before_start;
    // Replaces the recorder's emit. The first event comes after the first of three chunks, so two
    // are still to be done when the flag is set.
    f.shell.emit = [&](std::string_view, std::string_view) -> std::expected<void, std::string> {
      f.cancel = true;
      return {};
    };
    auto result = f.rebuild(50.0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kProcessingCancelled);
    EXPECT_FALSE(fs::exists(f.partial));
    EXPECT_EQ(read_bytes(f.target), "earlier mix");
  }
}

TEST(RebuildMix, FailuresLeaveNoPartialFile) {
  MixFixture f;
  write_wav_f32(f.microphone, 48000, sine_at(-20, 50, 48000));
  write_wav_f32(f.system, 48000, sine_at(-20, 50, 48000));
  write_bytes(f.target, "earlier mix");

  // A track cut short while the mix is built: the next chunk fails to decode.
  f.shell.emit = [&](std::string_view, std::string_view) -> std::expected<void, std::string> {
    // Leaves the header and 500 samples, while the header still states 50 s of data.
    fs::resize_file(f.microphone, 44 + 1000);
    return {};
  };
  auto decode = f.rebuild(50.0);
  ASSERT_FALSE(decode);
  EXPECT_EQ(decode.error(), "Failed to decode meeting audio: The WAV data ends before its stated size");
  EXPECT_FALSE(fs::exists(f.partial));
  EXPECT_EQ(read_bytes(f.target), "earlier mix");

  // A folder in the way of the finished mix.
  MixFixture g;
  write_wav_f32(g.microphone, 16000, sine_at(-20, 1, 16000));
  write_wav_f32(g.system, 16000, sine_at(-20, 1, 16000));
  // The mix is complete by the time it is moved into place, so this failure comes at the very last
  // step and the finished partial file must still be removed.
  fs::create_directories(g.target / "inside");
  auto publish = g.rebuild(1.0);
  ASSERT_FALSE(publish);
  EXPECT_EQ(publish.error(), "Failed to publish mixed meeting audio: Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(g.partial));
}

// The checks build on each other: each one removes the obstacle the previous one met, which also
// pins the order in which the rebuild opens its files.
TEST(RebuildMix, FailuresBeforeThePartialFileTouchNothing) {
  MixFixture f;
  const auto check = [&](const char* name, const std::string& error) {
    SCOPED_TRACE(name);
    auto result = f.rebuild(1.0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
    EXPECT_FALSE(fs::exists(f.partial));
    EXPECT_TRUE(f.recorder.snapshot().empty());
  };
  check("no microphone track", "Failed to read microphone track: No such file or directory (os error 2)");
  write_wav_f32(f.microphone, 16000, sine_at(-20, 1, 16000));
  check("no system track", "Failed to read system-audio track: No such file or directory (os error 2)");
  write_wav_f32(f.system, 16000, sine_at(-20, 1, 16000));
  f.target = f.tmp / "gone" / "meeting.wav";
  check("no folder for the mix", "Failed to create mixed meeting audio: No such file or directory (os error 2)");
}

TEST(RebuildMix, ProgressIsCappedByTheDurationAndSentAsNullWhenNotFinite) {
  MixFixture f;
  write_wav_f32(f.microphone, 16000, std::vector<float>(16000 * 25, 0.1f));
  // An empty system track is accepted, and the microphone is mixed alone.
  write_wav_f32(f.system, 16000, {});
  // With no finite duration there is nothing to cap by, so 25 s of audio reports two whole chunks,
  // 40 s.
  ASSERT_TRUE(f.rebuild(std::nan("")));
  const auto events = f.recorder.named("meeting-processing-progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload,
            R"({"meetingId":"m1","phase":"mixing","processedSeconds":40.0,"totalSeconds":null})");
  EXPECT_EQ(partial_mix_path("/a/meeting.wav"), "/a/meeting.wav.partial");
}

}  // namespace
}  // namespace tovalmie
