// A recording at the end of the program: stopped cleanly when the program is told to
// end, and recovered at the next start when the process was killed.
#include "app/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/startup.h"
#include "meeting/jobs.h"
#include "meeting/records.h"
#include "recording/recording_session.h"
#include "recording/track_repair.h"
#include "support/app_state.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/sound_server_fixture.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records real sound from a test sound server and ends the recording in two ways: through
// stop_recording_at_exit, and by killing a child process that records. The fixture plays a tone on
// each track without waiting, and its TearDown waits for the players. The clean stop must leave
// finalised WAV files and a meeting in "processing". After the kill, start_application runs on the
// same home folder and must mark the meeting "interrupted" with most of its audio kept.
class RecordingAtExitTest : public testing::SoundServerTest {
 protected:
  // Sound on both tracks for `seconds`, not waited for.
  void start_sound(double seconds) {
    ASSERT_TRUE(server->wake_sink(testing::kSpeakersSink));
    const auto voice = testing::sine_wave(0.3f, 440.0, testing::kTestMicRate, seconds, testing::kTestMicChannels);
    const auto tone = testing::sine_wave(0.3f, 660.0, testing::kSpeakersRate, seconds, 2);
    auto mic = server->start_playing(testing::kMicFeedSink, voice, testing::kTestMicRate, testing::kTestMicChannels);
    ASSERT_TRUE(mic) << mic.error();
    auto speakers = server->start_playing(testing::kSpeakersSink, tone, testing::kSpeakersRate, 2);
    ASSERT_TRUE(speakers) << speakers.error();
    // Handed to the fixture so that the sound plays on after this function returns.
    players_.push_back(std::move(*mic));
    players_.push_back(std::move(*speakers));
  }

  void TearDown() override {
    for (auto& player : players_) player.wait();
  }

  std::vector<testing::SoundProcess> players_;
};

// The data bytes a WAV header announces, against the bytes the file holds after it.
std::pair<std::uint32_t, std::uintmax_t> header_and_file_data(const fs::path& path) {
  // The size of the data stands at byte 40 of the 44-byte header. A file of 96,044 bytes is
  // finalised when it announces 96,000. The file must hold at least the header, or the unsigned
  // subtraction wraps round.
  return {testing::u32_at(testing::read_bytes_prefix(path, 44), 40), fs::file_size(path) - 44};
}

TEST_F(RecordingAtExitTest, RunningRecordingIsStoppedWithFinalisedTracks) {
  testing::TempDir data;
  auto state = testing::make_app_state(data.path());
  ASSERT_NE(state, nullptr);
  stop_recording_at_exit(*state);  // nothing running: nothing happens

  start_sound(1.5);
  std::string id;
  {
    // Locked only for the start; the lock is free again before the recording is stopped.
    auto library = state->library.lock();
    auto started = start_recording_session(*library, "Leaving", std::nullopt, (data.path() / "rec").string());
    ASSERT_TRUE(started) << started.error();
    id = started->id;
  }
  // Set by hand, so that the check after the stop shows the flag being cleared.
  state->recording_starting->store(true);
  std::this_thread::sleep_for(1s);
  stop_recording_at_exit(*state);

  EXPECT_FALSE(state->recording_starting->load());
  auto library = state->library.lock();
  EXPECT_FALSE(library->active_recording.has_value());
  const auto meeting = query_meeting(library->db, id);
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->status, "processing");
  auto receipt = query_recording_check(library->db, id);
  ASSERT_TRUE(receipt && receipt->has_value());
  for (const std::string& track : {meeting->microphone_path, meeting->system_audio_path}) {
    SCOPED_TRACE(track);
    const auto [announced, present] = header_and_file_data(track);
    EXPECT_EQ(announced, present) << "the header was finalised";
    // A track without any sound would pass the comparison above, with 0 equal to 0.
    EXPECT_GT(present, 0u);
  }
}

// The recording half of the crash test, run in a child process that the test kills.
TEST(RecordingCrashChild, DISABLED_RecordsUntilKilled) {
  const char* marker = std::getenv("TOVALMIE_TEST_MARKER");
  ASSERT_NE(marker, nullptr);
  auto state = start_application();
  ASSERT_TRUE(state) << state.error();
  {
    auto library = (*state)->library.lock();
    auto started = start_recording_session(*library, "Crash", std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error();
    // Written only after the recording has started, so the marker tells the parent both that it
    // runs and which meeting to look for.
    ASSERT_TRUE(write_file(marker, started->id));
  }
  // Keeps the state alive and recording until the kill. If the parent never sends it, the child
  // still ends by itself.
  std::this_thread::sleep_for(60s);
}

TEST_F(RecordingAtExitTest, KilledRecordingIsInterruptedWithItsAudioAtTheNextStart) {
  testing::TempDir home;
  const fs::path marker = home / "started";
  start_sound(8.0);
  // Starts this same test program again, limited to the disabled test above. The child gets its
  // own home folder, so its library is found there later.
  testing::ChildProcess child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                               "--gtest_filter=RecordingCrashChild.DISABLED_RecordsUntilKilled"},
                              {{"HOME", home.path().string()},
                               {"XDG_DATA_HOME", std::nullopt},
                               {"XDG_STATE_HOME", std::nullopt},
                               {"TOVALMIE_TEST_MARKER", marker.string()}},
                              home / "child.txt");
  ASSERT_TRUE(child.started());
  std::string id;
  // Stops waiting when the id appears, the child ends or 20 seconds have passed.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       id.empty() && child.running() && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms))
    id = read_file(marker).value_or("");
  ASSERT_FALSE(id.empty()) << child.output();
  std::this_thread::sleep_for(3s);
  child.signal(SIGKILL);
  // SIGKILL cannot be caught, so no clean-up ran in the child. The expected status is 128 + 9 =
  // 137.
  EXPECT_EQ(child.wait(10s), 128 + SIGKILL);

  // Points this process at the child's home folder, which must happen before start_application
  // looks for the library.
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  testing::ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};
  testing::ScopedEnv state_env{"XDG_STATE_HOME", std::nullopt};
  auto state = start_application();
  ASSERT_TRUE(state) << state.error();
  auto library = (*state)->library.lock();
  const auto meeting = query_meeting(library->db, id);
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->status, "interrupted");
  // About 3 seconds were recorded; the limit of 2.5 leaves room for sound not yet written at the
  // kill.
  EXPECT_GE(meeting->duration_seconds, 2.5);
  for (const std::string& track : {meeting->microphone_path, meeting->system_audio_path}) {
    SCOPED_TRACE(track);
    EXPECT_GE(track_duration_seconds(track), 2.5);
  }
}

}  // namespace
}  // namespace tovalmie
