// Which folders the page may play audio from after start-up.
#include "app/playback_setup.h"

#include <gtest/gtest.h>

#include "support/app_state.h"
#include "support/meeting_rows.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

TEST(PlaybackSetupTest, RefusesFoldersThatAreNotAMeetingsPlace) {
  const std::filesystem::path home = "/home/ana";
  struct Case {
    const char* folder;
    bool safe;
  };
  const Case cases[] = {
      {"/home/ana/Recordings", true},
      {"/home/ana/Recordings/", true},
      {"/mnt/data/meetings", true},
      {"/tmp/x", true},
      {"/home/ana", false},
      {"/home/ana/", false},
      {"/home/ana/Recordings/..", false},  // the home folder after all
      {"/home", false},
      {"/", false},
      {"//", false},
      {"/etc", false},
      {"/etc/ssh", false},
      {"/usr/share/sounds", false},
      {"/proc/self", false},
      {"/etcetera/meetings", true},  // whole components only
      {"Recordings", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_playback_folder(c.folder, home), c.safe) << c.folder;
  EXPECT_TRUE(is_safe_playback_folder("/home/bo", "")) << "an unknown home refuses nothing extra";
}

TEST(PlaybackSetupTest, AMeetingIsPlayedFromItsRecordingFolderOrElseFromItsOwnFolder) {
  const fs::path home = "/home/ana";
  struct Case {
    const char* audio;
    std::optional<fs::path> folder;
  };
  const Case cases[] = {
      {"/home/ana/Recordings/2025-03-04 0930 Sync/microphone.wav", "/home/ana/Recordings"},
      {"/mnt/data/m1/meeting.wav", "/mnt/data"},
      // The home folder is never opened whole: the meeting's folder is.
      {"/home/ana/2025-03-04 0930 Sync/microphone.wav", "/home/ana/2025-03-04 0930 Sync"},
      {"/home/ana/Recordings/../2025 Sync/microphone.wav", "/home/ana/2025 Sync"},
      {"/home/ana/microphone.wav", std::nullopt},
      {"/home/microphone.wav", std::nullopt},
      {"/microphone.wav", std::nullopt},
      {"/etc/m1/microphone.wav", std::nullopt},
      {"/var/lib/m1/microphone.wav", std::nullopt},
      {"m1/microphone.wav", std::nullopt},
      {"microphone.wav", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(meeting_playback_folder(c.audio, home), c.folder) << c.audio;
}

// A recording folder that is the home folder: start-up allows each stored meeting's own
// folder, never the home folder, and so does every meeting made or moved later.
class HomeRecordingFolder : public testing::AppStateTest {
 protected:
  void SetUp() override {
    AppStateTest::SetUp();
    fs::create_directories(home_);
    state().settings.lock()->recording_directory = home_.string();
  }

  Meeting meeting_in(const fs::path& folder, std::string id) {
    fs::create_directories(folder);
    Meeting meeting = testing::sample_meeting(std::move(id));
    meeting.microphone_path = (folder / "microphone.wav").string();
    meeting.system_audio_path = (folder / "system-audio.wav").string();
    return meeting;
  }

  fs::path home_ = fs::canonical(tmp_.path()) / "home";
  testing::ScopedEnv home_env_{"HOME", home_.string()};
  testing::ScopedEnv data_env_{"XDG_DATA_HOME", (tmp_ / "data").string()};
};

TEST_F(HomeRecordingFolder, EachMeetingIsAllowedOnItsOwn) {
  testing::insert_meeting(library()->db, meeting_in(home_ / "2025-03-04 0930 Sync", "sync"));
  testing::insert_meeting(library()->db, meeting_in(tmp_ / "elsewhere" / "old", "old"));
  // More meetings in each: every one in the home folder is allowed on its own, those of
  // a folder that may be opened whole give it once, however their paths are spelled.
  testing::insert_meeting(library()->db, meeting_in(home_ / "2025-03-06 1100 Planning", "planning"));
  testing::insert_meeting(library()->db, meeting_in(tmp_ / "elsewhere" / "older", "older"));
  Meeting spelled = meeting_in(tmp_ / "elsewhere" / "oldest", "oldest");
  spelled.microphone_path = (tmp_ / "elsewhere//oldest/microphone.wav").string();
  testing::insert_meeting(library()->db, spelled);
  const auto folders = setup_playback_folders(state());
  EXPECT_EQ(std::count(folders.begin(), folders.end(), home_ / "2025-03-04 0930 Sync"), 1);
  EXPECT_EQ(std::count(folders.begin(), folders.end(), home_ / "2025-03-06 1100 Planning"), 1);
  EXPECT_EQ(std::count(folders.begin(), folders.end(), fs::canonical(tmp_.path()) / "elsewhere"), 1);
  EXPECT_EQ(folders.size(), 5u) << "the data and earlier meetings folders, two meetings, one folder of them";
  EXPECT_EQ(std::count(folders.begin(), folders.end(), home_), 0) << "the home folder is never opened whole";

  testing::RecordingShell recorder;
  allow_meeting_playback(recorder.shell(), meeting_in(home_ / "2025-03-05 1000 Review", "review"));
  Meeting retained = testing::sample_meeting("retained");
  retained.microphone_path = retained.system_audio_path = "";
  allow_meeting_playback(recorder.shell(), retained);
  EXPECT_EQ(recorder.playback_folders, std::vector<fs::path>{home_ / "2025-03-05 1000 Review"});
}

}  // namespace
}  // namespace tovalmie
