// The recording console and the meeting list and stage in Debian's Chromium, driven by
// tests/page/console_scenarios.mjs against the page's own files and a scripted core.
// Each scenario prints "ok: <name>"; the script exits non-zero when one fails.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

TEST(ConsoleScenarios, RecordStopListAndStageInTheBrowser) {
  const fs::path source(TOVALMIE_SOURCE_DIR);
  ASSERT_TRUE(fs::exists(source / "tests" / "browser" / "node_modules" / "playwright-core"))
      << "playwright-core is not installed: run scripts/setup.sh";
  testing::TempDir tmp;
  const fs::path binary(TOVALMIE_BINARY_DIR);
  testing::ChildProcess node(
      {"node", (source / "tests" / "page" / "console_scenarios.mjs").string()},
      {{"TOVALMIE_PAGE_BUILT", (binary / "page_built").string()},
       {"TOVALMIE_SCREENSHOTS", (binary / "screenshots").string()}},
      tmp / "scenarios.log");
  ASSERT_TRUE(node.started()) << "could not start node";
  EXPECT_EQ(node.wait(std::chrono::seconds(240)), 0) << node.output();
  for (const std::string name : {"record, mark a moment, stop and read the transcript",
                                 "a silent microphone warns once after 12 seconds",
                                 "a reload during a recording resumes the console",
                                 "retry, cancel and the memory override on the stage"})
    EXPECT_NE(node.output().find("ok: " + name), std::string::npos) << node.output();
}

}  // namespace
}  // namespace tovalmie
