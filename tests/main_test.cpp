// The program as a whole: its command line, and what a user sees when start-up cannot
// begin.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = TOVALMIE_BINARY_DIR "/tovalmie";

// Every folder the program could write to, inside `tmp`.
std::vector<testing::EnvChange> private_folders(const fs::path& tmp, const fs::path& state_home = {}) {
  return {{"HOME", (tmp / "home").string()},
          {"XDG_DATA_HOME", (tmp / "data").string()},
          {"XDG_STATE_HOME", (state_home.empty() ? tmp / "state" : state_home).string()},
          {"XDG_CONFIG_HOME", (tmp / "config").string()}};
}

TEST(Program, ExitsWith101WhenTheLogFolderCannotBeMade) {
  testing::TempDir tmp;
  std::ofstream(tmp / "blocker") << "x";
  const auto run = testing::run_child({kProgram}, private_folders(tmp.path(), tmp / "blocker"), tmp.path());
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.errors, "Could not create the log folder " + (tmp / "blocker" / "tovalmie").string() +
                            ": Not a directory (os error 20)\n");
  EXPECT_EQ(run.output, "");
}

// Help, version and refusals answer at once: nothing starts, nothing is written, not
// even the log.
TEST(Program, CommandLineAnswersWithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string output_starts;  // of stdout
    std::string errors;         // all of stderr
  };
  const std::string try_help = "Try 'tovalmie --help'.\n";
  const Case cases[] = {
      {{"--help"}, 0, "Usage: tovalmie [--serve]\n", ""},
      {{"-h"}, 0, "Usage: tovalmie [--serve]\n", ""},
      {{"--version"}, 0, "Tovalmie 0.3.4\n", ""},
      {{"--bogus"}, 2, "", "tovalmie: unrecognized option '--bogus'\n" + try_help},
      {{"-x"}, 2, "", "tovalmie: unrecognized option '-x'\n" + try_help},
      {{"serve"}, 2, "", "tovalmie: unexpected argument 'serve'\n" + try_help},
      {{"--serve", "--help"}, 2, "", "tovalmie: unrecognized option '--help'\n" + try_help},
      {{"--version", "now"}, 2, "", "tovalmie: unexpected argument 'now'\n" + try_help},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
    testing::TempDir tmp;
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = testing::run_child(argv, private_folders(tmp.path()), tmp.path());
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_TRUE(run.output.starts_with(c.output_starts)) << run.output;
    if (c.output_starts.empty()) {
      EXPECT_EQ(run.output, "");
    }
    EXPECT_EQ(run.errors, c.errors);
    for (const char* folder : {"home", "data", "state", "config"}) EXPECT_FALSE(fs::exists(tmp / folder)) << folder;
  }
}

TEST(Program, HelpNamesTheModesAndTheEnvironment) {
  testing::TempDir tmp;
  const auto run = testing::run_child({kProgram, "--help"}, private_folders(tmp.path()), tmp.path());
  ASSERT_EQ(run.exit_code, 0);
  for (const char* word : {"--serve", "--help", "--version", "TOVALMIE_BRIDGE_FILE", "XDG_DATA_HOME", "XDG_STATE_HOME"})
    EXPECT_NE(run.output.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace tovalmie
