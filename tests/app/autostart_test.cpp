// Launch at login through the XDG autostart entry: the file as desktops and GLib read
// it, the switch-off keys, and the error sentences.
#include "app/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/run_tool.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary folder with a runnable program in it and an entry path inside
// it, so that enabling and disabling here work on that path and not on the user's real autostart
// entry.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override { place.program = program_at("bin/tovalmie"); }

  // An executable under the temporary folder: GIO reads an entry only when its
  // program exists.
  fs::path program_at(const std::string& relative) {
    const fs::path path = tmp / "programs" / relative;
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(write_file(path, "#!/bin/true\n"));
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Declared before place, whose initializer builds the entry path from it; members are
  // initialized in this order.
  testing::TempDir tmp;
  AutostartPlace place{.file = tmp / "config" / "autostart" / "app.tovalmie.desktop.desktop", .program = {}};
};

// The program a GLib-based session would start from the entry: the key file's string
// escapes undone, then the Exec line expanded and split as GIO does.
std::vector<std::string> launched_argv(const fs::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  // GIO gives null for a file it cannot load as an entry. The marker text makes the caller's
  // comparison fail with a readable reason.
  if (info == nullptr) return {"<not a desktop entry>"};
  // Copied into a string because info owns the text and is released next.
  std::string exec = g_app_info_get_commandline(G_APP_INFO(info));
  g_object_unref(info);
  // Undoes the field-code escape by erasing one sign of each pair. Searching from at + 1 skips the
  // sign that was kept, so "%%%%" becomes "%%" and not "%".
  for (auto at = exec.find("%%"); at != std::string::npos; at = exec.find("%%", at + 1)) exec.erase(at, 1);
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) return {"<unparsable Exec>"};
  std::vector<std::string> out;
  for (gchar** arg = argv; *arg != nullptr; ++arg) out.emplace_back(*arg);
  g_strfreev(argv);
  return out;
}

TEST_F(Autostart, EnableWritesAValidEntryThatStartsTheProgram) {
  // A missing entry has to answer false as a value; an error result would not compare equal to
  // false.
  ASSERT_EQ(query_launch_at_login(place), false);
  ASSERT_TRUE(enable_launch_at_login(place)) << "enable failed";
  EXPECT_EQ(query_launch_at_login(place), true);

  const auto validated = testing::run_tool({"desktop-file-validate", place.file.string()});
  EXPECT_EQ(validated.exit_code, 0) << validated.output << validated.errors;
  EXPECT_EQ(validated.output, "");
  EXPECT_EQ(launched_argv(place.file), std::vector<std::string>{place.program.string()});
  // Owner read and write alone, 0600; the mask drops bits outside the permission bits, such as
  // set-user-ID.
  EXPECT_EQ(fs::status(place.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Enabling again replaces the entry rather than failing on it.
  ASSERT_TRUE(enable_launch_at_login(place));
  EXPECT_EQ(query_launch_at_login(place), true);
}

TEST_F(Autostart, ProgramPathsWithQuotingCharactersSurviveTheRoundTrip) {
  // The paths hold characters special to a layer on the way: a space splits Exec arguments, the
  // double quote, '$', '`' and the backslash need escaping inside double quotes, and the backslash
  // is also the escape sign of key-file strings. The last path adds non-ASCII text and shell
  // signs.
  const char* paths[] = {
      "My Apps/tovalmie",
      "a \"quoted\" $HOME `tick` 'single' dir/tovalmie",
      "back\\slash/tovalmie",
      "ünïcode ☃ #;&|<>*?()~/tovalmie",
  };
  for (const char* relative : paths) {
    SCOPED_TRACE(relative);
    place.program = program_at(relative);
    ASSERT_TRUE(enable_launch_at_login(place));
    EXPECT_EQ(launched_argv(place.file), std::vector<std::string>{place.program.string()});
    const auto validated = testing::run_tool({"desktop-file-validate", place.file.string()});
    EXPECT_EQ(validated.exit_code, 0) << validated.output << validated.errors;
  }

  // A percent sign is doubled, as field codes require (GIO itself then looks for the
  // doubled name before it expands it, so only the line is checked here).
  place.program = program_at("100%/tovalmie");
  ASSERT_TRUE(enable_launch_at_login(place));
  const std::string text = read_file(place.file).value_or("");
  // The line breaks at both ends pin down the whole line: the path in double quotes and nothing
  // after it.
  EXPECT_NE(text.find("\nExec=\"" + (tmp / "programs").string() + "/100%%/tovalmie\"\n"), std::string::npos) << text;
  const auto validated = testing::run_tool({"desktop-file-validate", place.file.string()});
  EXPECT_EQ(validated.exit_code, 0) << validated.output << validated.errors;
}

TEST_F(Autostart, APathAnEntryCannotCarryIsRefusedAndNothingIsWritten) {
  for (const char* path : {"/opt/line\nbreak/tovalmie", "/opt/not-utf8-\xff/tovalmie", "/opt/tab\there"}) {
    place.program = path;
    const auto enabled = enable_launch_at_login(place);
    ASSERT_FALSE(enabled);
    // The start of the message ties the refusal to the path itself, not to a failed write.
    EXPECT_TRUE(enabled.error().starts_with("The program's path ")) << enabled.error();
    EXPECT_FALSE(fs::exists(place.file));
  }
}

TEST_F(Autostart, SwitchedOffEntriesAndBrokenFilesCountAsDisabled) {
  struct Case {
    const char* name;
    const char* text;
    bool enabled;
  };
  // The cases show that a switch-off key counts by its value and its group: Hidden=true under
  // [Other] leaves the entry on. Contents that are no desktop entry must give false, not an error.
  const Case cases[] = {
      {"plain entry", "[Desktop Entry]\nType=Application\nName=T\nExec=/bin/t\n", true},
      {"Hidden=true", "[Desktop Entry]\nType=Application\nName=T\nExec=/bin/t\nHidden=true\n", false},
      {"Hidden=false", "[Desktop Entry]\nType=Application\nName=T\nExec=/bin/t\nHidden=false\n", true},
      {"GNOME switch off", "[Desktop Entry]\nName=T\nExec=/bin/t\nX-GNOME-Autostart-enabled=false\n", false},
      {"GNOME switch on", "[Desktop Entry]\nName=T\nExec=/bin/t\nX-GNOME-Autostart-enabled=true\n", true},
      {"Hidden in another group", "[Desktop Entry]\nName=T\nExec=/bin/t\n[Other]\nHidden=true\n", true},
      {"not a key file", "this is not a desktop entry\n", false},
      {"no entry group", "[Something]\nExec=/bin/t\n", false},
  };
  fs::create_directories(place.file.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(place.file, c.text));
    EXPECT_EQ(query_launch_at_login(place), c.enabled);
  }
}

TEST_F(Autostart, DisableRemovesTheEntryAndAMissingOneIsFine) {
  ASSERT_TRUE(enable_launch_at_login(place));
  ASSERT_TRUE(disable_launch_at_login(place));
  EXPECT_FALSE(fs::exists(place.file));
  EXPECT_EQ(query_launch_at_login(place), false);
  // Off is the wanted end state, so a second call with nothing to remove succeeds.
  EXPECT_TRUE(disable_launch_at_login(place));
}

TEST_F(Autostart, FailuresNameTheFileAndTheOsError) {
  // A regular file where the autostart folder should be.
  fs::create_directories(place.file.parent_path().parent_path());
  ASSERT_TRUE(write_file(place.file.parent_path(), "x"));
  const auto folder = enable_launch_at_login(place);
  ASSERT_FALSE(folder);
  // 17 is EEXIST, which ensure_private_dir reports when something other than a folder holds the
  // name.
  EXPECT_EQ(folder.error(), "Could not create the autostart folder " + place.file.parent_path().string() +
                                ": File exists (os error 17)");

  // A non-empty folder where the entry should be: it can be neither replaced, removed
  // nor read.
  fs::remove(place.file.parent_path());
  fs::create_directories(place.file / "inside");
  const std::string name = place.file.string();
  const auto written = enable_launch_at_login(place);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Could not write the autostart file " + name + ": Is a directory (os error 21)");
  const auto removed = disable_launch_at_login(place);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Could not remove the autostart file " + name + ": Is a directory (os error 21)");
  // Here the query fails instead of answering false: contents that are no entry mean off, whereas
  // a read error leaves the state unknown.
  const auto read = query_launch_at_login(place);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Could not read the autostart file " + name + ": Is a directory (os error 21)");
}

TEST(AutostartPlace, FollowsXdgConfigHomeAndTheRunningProgram) {
  testing::TempDir tmp;
  // Set before current_autostart_place runs; the value has to be absolute, or the XDG rule ignores
  // it.
  testing::ScopedEnv config("XDG_CONFIG_HOME", tmp.path().string());
  const auto place = current_autostart_place();
  ASSERT_TRUE(place) << place.error();
  EXPECT_EQ(place->file, tmp / "autostart" / "app.tovalmie.desktop.desktop");
  // The link names the running executable, here the test program itself, so the expected value
  // does not depend on the build folder.
  EXPECT_EQ(place->program, fs::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(place->program.is_absolute());
}

}  // namespace
}  // namespace tovalmie
