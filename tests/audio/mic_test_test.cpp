/*
 * Opens microphone tests against a private sound server and watches the level cell each one
 * updates. A tone played into the feed sink comes out of the test microphone, so the expected
 * level follows from the tone's amplitude. Other cases cover replacing a running test, losing the
 * device, and a refusal while a recording is active; the buffer callback is also called directly,
 * with no server.
 */
#include "audio/mic_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/sound_server_fixture.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
using testing::kMicFeedSink;
using testing::kTestMicChannels;
using testing::kTestMicName;
using testing::kTestMicRate;

const auto kNotRecording = [] { return false; };

class MicTest : public testing::SoundServerTest {
 protected:
  // The level while a 1 s tone of amplitude 0.5 plays, read in the middle of the tone.
  float level_during_tone(const MicrophoneTest& test) {
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, which is the level the
    // callers expect.
    const auto tone = testing::sine_wave(0.5f, 440.0, kTestMicRate, 1.0, kTestMicChannels);
    auto playing = server->start_playing(kMicFeedSink, tone, kTestMicRate, kTestMicChannels);
    EXPECT_TRUE(playing) << (playing ? "" : playing.error());
    std::vector<float> levels;
    // waitpid with WNOHANG returns 0 while the player still runs, so the level is sampled about
    // every 5 ms until it exits.
    while (playing && ::waitpid(playing->pid, nullptr, WNOHANG) == 0) {
      levels.push_back(load_level(*test.level));
      std::this_thread::sleep_for(5ms);
    }
    // The loop's waitpid has already reaped the child and the system may reuse its number, so the
    // handle must not keep it.
    if (playing) playing->pid = -1;
    std::ranges::sort(levels);
    // The highest reading is returned, which leaves out the silence before and after the tone.
    // Without any reading the result is 0, and the caller's comparison fails.
    return levels.empty() ? 0.0f : levels.back();
  }
};

TEST_F(MicTest, LevelFollowsTheMicrophone) {
  auto test = open_mic_test(kNotRecording, kTestMicName);
  ASSERT_TRUE(test) << test.error();
  EXPECT_EQ(load_level(*test->level), 0.0f);
  EXPECT_NEAR(level_during_tone(*test), 0.354f, 0.02f);
}

TEST_F(MicTest, NewTestReplacesTheRunningOneAndAFailedOneLeavesItAlone) {
  std::optional<MicrophoneTest> slot;
  auto first = open_mic_test(kNotRecording, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  slot = std::move(*first);
  auto second = open_mic_test(kNotRecording, kTestMicName);
  ASSERT_TRUE(second) << second.error();
  // The second test is opened while the first still runs; assigning over the slot destroys the
  // first and closes its stream.
  slot = std::move(*second);
  EXPECT_EQ(server->client_record_streams(), 1) << "the first test's stream is gone";

  struct Case {
    const char* label;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"letter case differs", "test mic", "Microphone 'test mic' is no longer available"},
      {"a monitor", "Monitor of Speakers", "Microphone 'Monitor of Speakers' is no longer available"},
  };
  for (const auto& c : cases) {
    auto failed = open_mic_test(kNotRecording, c.name);
    ASSERT_FALSE(failed) << c.label;
    EXPECT_EQ(failed.error(), c.error) << c.label;
  }
  // The failed opens above must neither add a stream nor disturb the one held in the slot.
  EXPECT_EQ(server->client_record_streams(), 1);
  EXPECT_NEAR(level_during_tone(*slot), 0.354f, 0.02f) << "the running test still works";
}

TEST_F(MicTest, LostDeviceLogsOnceAndKeepsTheLastLevel) {
  testing::LogCapture log;
  auto test = open_mic_test(kNotRecording, kTestMicName);
  ASSERT_TRUE(test) << test.error();
  // The live stream may still overwrite this value before the loss reaches it, so the check below
  // compares two readings taken after the loss, 200 ms apart, and not with 0.25.
  store_level(*test->level, 0.25f);
  ASSERT_TRUE(server->unload_module(server->test_mic_module));
  std::this_thread::sleep_for(300ms);
  const float after = load_level(*test->level);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(load_level(*test->level), after) << "nothing updates the level any more";
  const std::string text = log.text();
  EXPECT_NE(text.find("[ERROR][tovalmie::audio] Microphone test stream error: Entity killed"), std::string::npos)
      << text;
  EXPECT_EQ(log.count("Microphone test stream error"), 1u) << text;
}

TEST(MicTestRefusal, RecordingActiveIsRefusedBeforeAnyDeviceIsTouched) {
  // No sound server at all: a refusal that came after the device step would say so.
  testing::TempDir dir;
  testing::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "native").string());
  auto test = open_mic_test([] { return true; }, kTestMicName);
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error(), "A meeting is being recorded");
}

TEST(MicTestCallbacks, EmptyBufferLeavesTheLevel) {
  auto level = make_level_cell();
  // The mean square over all four values is 0.5 / 4 = 0.125. Mixing to mono first would give 0.25
  // as the level, so the result tells the two methods apart.
  const float stereo[] = {0.0f, 0.5f, 0.0f, 0.5f};
  mic_test_input_f32(*level, stereo);
  EXPECT_FLOAT_EQ(load_level(*level), std::sqrt(0.125f)) << "all channels together";
  mic_test_input_f32(*level, {});
  EXPECT_FLOAT_EQ(load_level(*level), std::sqrt(0.125f));
}

}  // namespace
}  // namespace tovalmie
