// The program as a whole: what a user sees when start-up cannot begin.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "meeting/library.h"
#include "meeting/records.h"
#include "support/meeting_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fs.h"

extern char** environ;

namespace tovalmie {
namespace {

// Starts the program with standard output and error in `tmp`.
pid_t spawn_program(const testing::TempDir& tmp) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = TOVALMIE_BINARY_DIR "/tovalmie";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(Program, ExitsWith101WhenTheLogFolderCannotBeMade) {
  testing::TempDir tmp;
  std::ofstream(tmp / "blocker") << "x";
  testing::ScopedEnv state("XDG_STATE_HOME", (tmp / "blocker").string());

  const pid_t pid = spawn_program(tmp);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_EQ(read_file(tmp / "err").value(), "Could not create the log folder " +
                                                (tmp / "blocker" / "tovalmie").string() +
                                                ": Not a directory (os error 20)\n");
  EXPECT_EQ(read_file(tmp / "out").value(), "");
}

TEST(Program, RecoversTheLibraryThenRunsUntilAskedToStop) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    testing::TempDir home;
    testing::ScopedEnv home_env("HOME", home.path().string());
    testing::ScopedEnv data_env("XDG_DATA_HOME", std::nullopt);
    testing::ScopedEnv state_env("XDG_STATE_HOME", std::nullopt);
    const auto data = home / ".local/share/tovalmie";
    std::filesystem::create_directories(data);
    {
      auto opened = open_meeting_library(data);
      ASSERT_TRUE(opened) << opened.error();
      Meeting left = testing::sample_meeting("left-recording");
      left.status = "recording";
      left.microphone_path = (data / "gone" / "microphone.wav").string();  // unrepairable: no folder
      left.system_audio_path = (data / "gone" / "system-audio.wav").string();
      testing::insert_meeting(opened->db, left);
    }

    const pid_t pid = spawn_program(home);
    ASSERT_GT(pid, 0);
    // Start-up has run once the meeting reads "interrupted".
    std::string status;
    for (int i = 0; i < 200 && status != "interrupted"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (auto opened = open_meeting_library(data))
        if (auto m = query_meeting(opened->db, "left-recording")) status = m->status;
    }
    EXPECT_EQ(status, "interrupted");
    ::kill(pid, signal);
    int exit_status = 0;
    ASSERT_EQ(waitpid(pid, &exit_status, 0), pid);
    ASSERT_TRUE(WIFEXITED(exit_status));
    EXPECT_EQ(WEXITSTATUS(exit_status), 0);
    EXPECT_TRUE(std::filesystem::is_directory(data / "meetings"));
  }
}

}  // namespace
}  // namespace tovalmie
