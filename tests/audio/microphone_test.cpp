/*
 * Records from a private sound server into a WAV track and checks the file, the level and the
 * failure flag together. A tone played into the feed sink arrives at the test microphone, passes
 * through the capture stream to the track writer, and is read back once the capture has been
 * stopped. The other cases cover names that match no microphone, a default source that is a
 * monitor, a device lost while recording, and a missing server. The last test calls the stream
 * callbacks directly on a sink built by hand.
 */
#include "audio/microphone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/sound_server_fixture.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
using testing::kMicFeedSink;
using testing::kTestMicChannels;
using testing::kTestMicName;
using testing::kTestMicRate;

class MicrophoneCaptureTest : public testing::SoundServerTest {
 protected:
  // The track is always at this one path, so a test can read the file after the stop or check that
  // none was made.
  std::filesystem::path track() const { return dir_ / "microphone.wav"; }

  // The stop's part for this track: drop the stream, then finalise the file.
  static void stop(MicrophoneCapture& capture) {
    // The stream goes first so that no new samples arrive while the writer is joined. The file may
    // be read only after the join has finalised it.
    capture.stream.stream.reset();
    auto joined = join_track_writer(capture.writer);
    ASSERT_TRUE(joined) << joined.error();
  }

  testing::TempDir dir_;
  LevelCell level_ = make_level_cell();
};

TEST_F(MicrophoneCaptureTest, RecordsThePlayedToneAsMonoAtTheDeviceRate) {
  // Both rounds should open the same device, since the test microphone is the server's default
  // source. They also record to the same path, so a second round that appended to the first would
  // show about 2 s of tone instead of 1 s.
  for (const std::optional<std::string>& name : {std::optional<std::string>(), std::optional<std::string>(kTestMicName)}) {
    const std::string label = name ? "by name" : "default device";
    auto capture = start_microphone_capture(name, track(), level_, now_monotonic());
    ASSERT_TRUE(capture) << label << ": " << capture.error();
    EXPECT_EQ(capture->sample_rate, kTestMicRate) << label;
    // The test microphone's chain settles on the stream's latency before the tone.
    std::this_thread::sleep_for(3 * kPulseFragment);

    const auto tone = testing::sine_wave(0.5f, 440.0, kTestMicRate, 1.0, kTestMicChannels);
    auto playing = server->start_playing(kMicFeedSink, tone, kTestMicRate, kTestMicChannels);
    ASSERT_TRUE(playing) << playing.error();
    float loudest = 0.0f;
    // Keeps the highest level seen while the player runs, as readings before the tone arrives are
    // still silent.
    while (::waitpid(playing->pid, nullptr, WNOHANG) == 0) {
      loudest = std::max(loudest, load_level(*level_));
      std::this_thread::sleep_for(5ms);
    }
    // The waitpid above reaped the player, so its process number must not be used again.
    playing->pid = -1;
    // The sound's last fragment is delivered up to a few fragments after it ends.
    std::this_thread::sleep_for(3 * kPulseFragment + 100ms);
    stop(*capture);

    // The RMS of a sine of amplitude 0.5 is 0.5 / sqrt(2), about 0.354. The track's RMS must match
    // it too, which shows that the mix to mono kept the amplitude.
    EXPECT_NEAR(loudest, 0.354f, 0.02f) << label << ": the level follows the voice";
    EXPECT_GT(capture->writer.stats->last_signal_ms.load(), 0u) << label;
    EXPECT_FALSE(capture->writer.stats->capture_failed.load()) << label;
    auto reader = open_wav_reader(track());
    ASSERT_TRUE(reader) << label << ": " << reader.error();
    EXPECT_EQ(reader->spec.sample_rate, kTestMicRate) << label;
    EXPECT_EQ(reader->spec.channels, 1) << label;
    const auto samples = testing::read_all_samples(track());
    const auto tone_seen = testing::tone_stats(std::span<const std::int16_t>(samples), kTestMicRate);
    EXPECT_NEAR(tone_seen.loud_seconds, 1.0, 0.05) << label << ": the whole tone is in the track";
    EXPECT_NEAR(tone_seen.rms, 0.3536, 0.01) << label;
  }
}

TEST_F(MicrophoneCaptureTest, NamesThatAreNoInputDeviceAreRefusedBeforeAnyFile) {
  struct Case {
    const char* label;
    std::string name;
  };
  const Case cases[] = {
      {"letter case differs", "test mic"},
      {"a monitor of the speakers", "Monitor of Speakers"},
      {"unknown", "USB Headset"},
  };
  // A name must match a microphone's description exactly, including letter case, and a monitor
  // does not count even when its description matches. The missing file shows that the refusal
  // comes before the track is created.
  for (const auto& c : cases) {
    auto capture = start_microphone_capture(c.name, track(), level_, now_monotonic());
    ASSERT_FALSE(capture) << c.label;
    EXPECT_EQ(capture.error(), "Microphone '" + c.name + "' is no longer available") << c.label;
    EXPECT_FALSE(std::filesystem::exists(track())) << c.label;
  }
}

TEST_F(MicrophoneCaptureTest, DefaultSourceThatIsAMonitorIsNoMicrophone) {
  // Asking for the default device must not record the speakers' output, so a monitor as default
  // source is treated like having no microphone.
  ASSERT_TRUE(server->pactl({"set-default-source", std::string(testing::kSpeakersSink) + ".monitor"}));
  auto capture = start_microphone_capture(std::nullopt, track(), level_, now_monotonic());
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "No microphone is available");
}

// The device goes away mid-recording: the failure is flagged and logged once, the
// stream is not carried over to another source, and the track keeps pace with the
// clock in silence until the stop.
TEST_F(MicrophoneCaptureTest, LostDeviceFlagsTheTrackWhichGrowsWithSilence) {
  testing::LogCapture log;
  const MonoTime start = now_monotonic();
  auto capture = start_microphone_capture(kTestMicName, track(), level_, start);
  ASSERT_TRUE(capture) << capture.error();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(server->unload_module(server->test_mic_module));
  std::this_thread::sleep_for(1500ms);
  // Counted before the stop, which would close the stream anyway and hide a move to another
  // source.
  EXPECT_EQ(server->client_record_streams(), 0) << "the stream was moved to another source";
  // Taken before the stop, so the time spent joining the writer does not raise the length demanded
  // of the track.
  const double elapsed = elapsed_seconds(start, now_monotonic());
  stop(*capture);

  EXPECT_TRUE(capture->writer.stats->capture_failed.load());
  // The first count takes in any stream error and the second just the expected text, so together
  // they prove that one error was logged and that it was this one.
  EXPECT_EQ(log.count("Microphone stream error: "), 1u) << log.text();
  EXPECT_EQ(log.count("Microphone stream error: Entity killed"), 1u) << log.text();
  const auto samples = testing::read_all_samples(track());
  // The two sleeps make elapsed at least 1.7 s, so the track must hold at least 1.1 s of samples.
  // The device was gone for about the last 1.5 s, so the final half second has to be zeros.
  EXPECT_GE(static_cast<double>(samples.size()), (elapsed - 0.6) * kTestMicRate)
      << "the track stays within half a second of the clock";
  EXPECT_TRUE(std::all_of(samples.end() - kTestMicRate / 2, samples.end(), [](std::int16_t s) { return s == 0; }));
}

TEST(MicrophoneWithoutServer, FailsWithTheSoundServerReason) {
  testing::TempDir dir;
  testing::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "native").string());
  auto level = make_level_cell();
  // Without a server the default device gives the general message, while asking by name passes on
  // the reason the connection failed.
  auto by_default = start_microphone_capture(std::nullopt, dir / "microphone.wav", level, now_monotonic());
  ASSERT_FALSE(by_default);
  EXPECT_EQ(by_default.error(), "No microphone is available");
  auto by_name = start_microphone_capture("Test Mic", dir / "microphone.wav", level, now_monotonic());
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error(), "Could not reach the sound server: Connection refused");
}

TEST(MicrophoneCallbacks, StereoBufferReachesTheTrackAsMono) {
  auto ends = make_batch_channel(8);
  ASSERT_TRUE(ends);
  CaptureSink sink{.feed = {std::move(ends->sender), now_monotonic(), std::make_shared<std::atomic<std::uint64_t>>(0),
                            std::make_shared<TrackStats>(), Clock{}},
                   .level = make_level_cell(),
                   .channels = 2,
                   .sample_rate = 48000};
  // Each left and right pair is averaged: (0.5 - 0.5) / 2 = 0 and (1.0 + 0.0) / 2 = 0.5.
  const float stereo[] = {0.5f, -0.5f, 1.0f, 0.0f};
  meeting_mic_input_f32(sink, stereo);
  std::vector<float> out;
  ASSERT_EQ(try_receive_batch(ends->receiver, out), BatchReceive::Batch);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f}));
  // The level is taken from the mono samples, sqrt((0 + 0.25) / 2) = sqrt(0.125). Over the raw
  // stereo values it would be sqrt(0.375).
  EXPECT_FLOAT_EQ(load_level(*sink.level), std::sqrt(0.125f));

  testing::LogCapture log;
  // The error callback needs just the shared statistics: it sets the flag that the track's owner
  // reads and logs the reason.
  meeting_mic_stream_error(*sink.feed.stats, "Entity killed");
  EXPECT_TRUE(sink.feed.stats->capture_failed.load());
  EXPECT_NE(log.text().find("[ERROR][tovalmie::meeting] Microphone stream error: Entity killed"), std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace tovalmie
