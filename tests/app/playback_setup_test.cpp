// Which folders the page may play audio from after start-up.
#include "app/playback_setup.h"

#include <gtest/gtest.h>

namespace tovalmie {
namespace {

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

}  // namespace
}  // namespace tovalmie
