// The program as a whole: what a user sees when start-up cannot begin.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fs.h"

extern char** environ;

namespace tovalmie {
namespace {

TEST(Program, ExitsWith101WhenTheLogFolderCannotBeMade) {
  testing::TempDir tmp;
  std::ofstream(tmp / "blocker") << "x";
  testing::ScopedEnv state("XDG_STATE_HOME", (tmp / "blocker").string());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = TOVALMIE_BINARY_DIR "/tovalmie";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_EQ(read_file(tmp / "err").value(), "Could not create the log folder " +
                                                (tmp / "blocker" / "tovalmie").string() +
                                                ": Not a directory (os error 20)\n");
  EXPECT_EQ(read_file(tmp / "out").value(), "");
}

}  // namespace
}  // namespace tovalmie
