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

// The build passes TOVALMIE_BINARY_DIR as a string literal, which is what lets it join the text
// after it.
const std::string kProgram = TOVALMIE_BINARY_DIR "/tovalmie";

// Every folder the program could write to, inside `tmp`.
std::vector<testing::EnvChange> private_folders(const fs::path& tmp, const fs::path& state_home = {}) {
  // These paths are only named here, not created, so a later test can take the existence of one as
  // proof that the program made it. An empty state_home means the default "state" folder.
  return {{"HOME", (tmp / "home").string()},
          {"XDG_DATA_HOME", (tmp / "data").string()},
          {"XDG_STATE_HOME", (state_home.empty() ? tmp / "state" : state_home).string()},
          {"XDG_CONFIG_HOME", (tmp / "config").string()}};
}

TEST(Program, ExitsWith101WhenTheLogFolderCannotBeMade) {
  testing::TempDir tmp;
  // A regular file stands where the state folder should be, so making "tovalmie" beneath it fails
  // with ENOTDIR, error 20 on Linux. This fails for root too, which a folder without write
  // permission would not. The temporary stream closes the file before the program runs.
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
  // The pairs pin which argument wins. Help beats version in "--version --help", while a bad
  // argument beats both an earlier --version and a later --help. --serve is taken once, and a
  // second one is refused like an unknown option.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: tovalmie [--serve]\n", ""},
      {{"-h"}, 0, "Usage: tovalmie [--serve]\n", ""},
      {{"--version"}, 0, "Tovalmie 0.3.4\n", ""},
      {{"--bogus"}, 2, "", "tovalmie: unrecognized option '--bogus'\n" + try_help},
      {{"-x"}, 2, "", "tovalmie: unrecognized option '-x'\n" + try_help},
      {{"serve"}, 2, "", "tovalmie: unexpected argument 'serve'\n" + try_help},
      {{"--serve", "--help"}, 0, "Usage: tovalmie [--serve]\n", ""},
      {{"--help", "--serve"}, 0, "Usage: tovalmie [--serve]\n", ""},
      {{"--serve", "--version"}, 0, "Tovalmie 0.3.4\n", ""},
      {{"--version", "--help"}, 0, "Usage: tovalmie [--serve]\n", ""},
      {{"--serve", "--serve"}, 2, "", "tovalmie: unrecognized option '--serve'\n" + try_help},
      {{"--serve", "--bogus", "--help"}, 2, "", "tovalmie: unrecognized option '--bogus'\n" + try_help},
      {{"--version", "now"}, 2, "", "tovalmie: unexpected argument 'now'\n" + try_help},
  };
  for (const Case& c : cases) {
    std::string traced;
    for (const std::string& arg : c.args) traced += arg + " ";
    SCOPED_TRACE(traced);
    // A new folder for each case keeps anything one run wrote from being blamed on the next.
    testing::TempDir tmp;
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = testing::run_child(argv, private_folders(tmp.path()), tmp.path());
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_TRUE(run.output.starts_with(c.output_starts)) << run.output;
    // Every string starts with the empty string, so the check above says nothing for refusals;
    // these need stdout compared as a whole.
    if (c.output_starts.empty()) {
      EXPECT_EQ(run.output, "");
    }
    EXPECT_EQ(run.errors, c.errors);
    for (const char* folder : {"home", "data", "state", "config"}) EXPECT_FALSE(fs::exists(tmp / folder)) << folder;
  }
}

// --serve without a usable bridge file says so before it creates anything: no library,
// no log, no folder.
TEST(Program, ServeChecksItsBridgeFileBeforeStarting) {
  testing::TempDir tmp;
  // "taken" puts a folder where the bridge file should go, while "missing" is deliberately left
  // uncreated.
  std::filesystem::create_directories(tmp / "run" / "taken");
  struct Case {
    // No value stands for an unset variable, as distinct from one set to an empty string; both
    // must lead to the same message.
    std::optional<std::string> file;
    std::string error;
  };
  const std::string variable = "TOVALMIE_BRIDGE_FILE";
  const Case cases[] = {
      {std::nullopt, "Set " + variable + " to the file that should receive the bridge's address and key"},
      {"", "Set " + variable + " to the file that should receive the bridge's address and key"},
      {(tmp / "missing" / "bridge.json").string(),
       "The folder of " + variable + " does not exist: " + (tmp / "missing").string()},
      {(tmp / "run" / "taken").string(), variable + " names a folder, not a file: " + (tmp / "run" / "taken").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("unset"));
    auto env = private_folders(tmp.path());
    env.emplace_back(variable, c.file);
    const auto run = testing::run_child({kProgram, "--serve"}, env, tmp.path());
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.errors, "tovalmie: " + c.error + "\nTry 'tovalmie --help'.\n");
    EXPECT_EQ(run.output, "");
    // "missing" is in the list because the program must report an absent parent folder and not
    // create it. "run" is left out, since the test made it itself.
    for (const char* folder : {"home", "data", "state", "config", "missing"})
      EXPECT_FALSE(fs::exists(tmp / folder)) << folder;
  }
}

TEST(Program, HelpNamesTheModesAndTheEnvironment) {
  testing::TempDir tmp;
  const auto run = testing::run_child({kProgram, "--help"}, private_folders(tmp.path()), tmp.path());
  ASSERT_EQ(run.exit_code, 0);
  // Looks only for the names, so the help text can be reworded as long as each option and variable
  // is still mentioned.
  for (const char* word : {"--serve", "--help", "--version", "TOVALMIE_BRIDGE_FILE", "XDG_DATA_HOME", "XDG_STATE_HOME"})
    EXPECT_NE(run.output.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace tovalmie
