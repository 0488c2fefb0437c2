/*
 * Checks where the per-user folders lie, how private folders are created and how a path becomes
 * printable text. The table test hands its inputs over directly and so does not depend on the
 * machine, while the environment tests set variables and call the same functions without
 * arguments. The folder tests work on real files in a temporary directory and compare permission
 * bits and error texts.
 */
#include "util/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// One set of inputs with the four folders expected from it. The data, legacy and models folders
// share the data base, and logs use the state base.
struct PathCase {
  const char* name;
  PathInputs inputs;
  const char* data;
  const char* legacy;
  const char* models;
  const char* logs;
};

TEST(Paths, FoldersFromHomeAndXdgVariables) {
  // Inputs a row does not name keep their defaults, so {} means no home and no XDG base. A
  // relative base such as "rel/data" counts as unset, which leads back to /home/ann/.local/share.
  const PathCase cases[] = {
      {"home only", {.home_env = "/home/ann"},
       "/home/ann/.local/share/tovalmie", "/home/ann/.local/share/brenquist",
       "/home/ann/.local/share/palvork/models", "/home/ann/.local/state/tovalmie"},
      {"absolute XDG bases win over home",
       {.home_env = "/home/ann", .xdg_data_home = "/data", .xdg_state_home = "/state"},
       "/data/tovalmie", "/data/brenquist", "/data/palvork/models", "/state/tovalmie"},
      {"relative XDG bases are ignored",
       {.home_env = "/home/ann", .xdg_data_home = "rel/data", .xdg_state_home = "state"},
       "/home/ann/.local/share/tovalmie", "/home/ann/.local/share/brenquist",
       "/home/ann/.local/share/palvork/models", "/home/ann/.local/state/tovalmie"},
      {"empty HOME falls back to the password database", {.home_env = "", .passwd_home = "/var/lib/ann"},
       "/var/lib/ann/.local/share/tovalmie", "/var/lib/ann/.local/share/brenquist",
       "/var/lib/ann/.local/share/palvork/models", "/var/lib/ann/.local/state/tovalmie"},
      {"no home at all gives relative folders", {},
       "./tovalmie", "./brenquist", "./palvork/models", "./tovalmie"},
      {"no home but absolute XDG bases", {.xdg_data_home = "/data", .xdg_state_home = "/state"},
       "/data/tovalmie", "/data/brenquist", "/data/palvork/models", "/state/tovalmie"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app_data_dir(c.inputs), fs::path(c.data));
    EXPECT_EQ(legacy_data_dir(c.inputs), fs::path(c.legacy));
    EXPECT_EQ(models_dir(c.inputs), fs::path(c.models));
    EXPECT_EQ(log_dir(c.inputs), fs::path(c.logs));
  }
}

TEST(Paths, EmptyHomeReadsThePasswordDatabase) {
  ScopedEnv home("HOME", "");
  // An absolute data base would win over the home folder, and the password entry would then not
  // show in the result.
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // With an empty home here too, the expected path below would have no base to start from.
  ASSERT_NE(std::string(entry->pw_dir), "");

  const PathInputs inputs = current_path_inputs();
  EXPECT_EQ(inputs.passwd_home, entry->pw_dir);
  EXPECT_EQ(app_data_dir(), fs::path(entry->pw_dir) / ".local/share/tovalmie");
}

TEST(Paths, EnvironmentIsReadOnEachCall) {
  ScopedEnv home("HOME", "/home/first");
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv state("XDG_STATE_HOME", "/srv/state");
  EXPECT_EQ(app_data_dir(), fs::path("/home/first/.local/share/tovalmie"));
  EXPECT_EQ(log_dir(), fs::path("/srv/state/tovalmie"));
  ::setenv("HOME", "/home/second", 1);
  // HOME has changed since the calls above, so inputs remembered from them would still give
  // /home/first.
  EXPECT_EQ(models_dir(), fs::path("/home/second/.local/share/palvork/models"));
}

// Gives the permission bits with the set-user-ID, set-group-ID and sticky bits, without the file
// type. A failed stat is reported but does not end the test, since the fatal checks cannot be used
// in a function that returns a value.
mode_t mode_of(const fs::path& path) {
  // Zeroed, so that a failed stat gives mode 0 and not leftover memory.
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Paths, EnsurePrivateDirCreatesOwnerOnlyFolders) {
  TempDir tmp;
  ::umask(022);
  const fs::path deep = tmp / "a" / "b" / "c";
  ASSERT_TRUE(ensure_private_dir(deep).has_value());
  // The parents made along the way must be private as well. With the umask of 022, folders
  // requested as 0777 would come out as 0755, so 0700 shows that the narrower mode was asked for.
  for (const fs::path& p : {tmp / "a", tmp / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;

  // An existing folder is accepted and left as it is.
  fs::create_directory(tmp / "open");
  // Set outright, so the starting mode does not hang on the umask.
  fs::permissions(tmp / "open", fs::perms(0755));
  ASSERT_TRUE(ensure_private_dir(tmp / "open").has_value());
  EXPECT_EQ(mode_of(tmp / "open"), 0755u);
}

TEST(Paths, EnsurePrivateDirRefusesAFileInTheWay) {
  TempDir tmp;
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before the cases run.
  std::ofstream(tmp / "file") << "x";
  const struct {
    const char* name;
    fs::path path;
    const char* error;
  } cases[] = {
      {"the folder is a file", tmp / "file", "File exists (os error 17)"},
      {"a parent is a file", tmp / "file" / "child", "Not a directory (os error 20)"},
      {"empty path", fs::path(), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = ensure_private_dir(c.path);
    ASSERT_FALSE(made.has_value());
    // The error is the system's own reason in the form of os_error_text. A file at the path itself
    // gives 17, but one in a parent's place gives 20.
    EXPECT_EQ(made.error(), c.error);
  }
}

}  // namespace
}  // namespace tovalmie

namespace tovalmie {
namespace {

TEST(PathText, IllFormedBytesBecomeReplacementCharacters) {
  EXPECT_EQ(path_to_utf8_text("/home/é/meeting.wav"), "/home/é/meeting.wav");
  // The literal is split after \xff because a hex escape takes in each hex digit that follows, and
  // "b" is one.
  EXPECT_EQ(path_to_utf8_text(std::string("/tmp/a\xff" "b")), "/tmp/a\uFFFD" "b");
  EXPECT_EQ(path_to_utf8_text(""), "");
}

}  // namespace
}  // namespace tovalmie
