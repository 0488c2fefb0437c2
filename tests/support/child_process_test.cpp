#include "support/child_process.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace tovalmie::testing {
namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid) {
  const auto process = read_process_stat("/proc/" + std::to_string(pid) + "/stat");
  return process && is_live(*process);
}

pid_t wait_for_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// A program that starts a helper (as the desktop program starts its web view's
// processes) and either keeps running or ends first: dropping it ends the helper too,
// so nothing writes into the test's folder after the test removed it.
TEST(ChildProcess, DroppingItEndsTheProcessesItStarted) {
  struct Case {
    const char* name;
    const char* script;  // $1: the file that receives the helper's pid
  };
  const Case cases[] = {
      {"still running", "sleep 60 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 60"},
      {"ended on its own", "sleep 60 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    pid_t helper = 0;
    {
      ChildProcess program({"sh", "-c", c.script, "sh", (tmp / "helper").string()}, {}, tmp / "out.txt");
      ASSERT_TRUE(program.started());
      helper = wait_for_pid(tmp / "helper");
      ASSERT_GT(helper, 0) << program.output();
      ASSERT_TRUE(alive(helper));
    }
    EXPECT_FALSE(alive(helper));
  }
}

}  // namespace
}  // namespace tovalmie::testing
