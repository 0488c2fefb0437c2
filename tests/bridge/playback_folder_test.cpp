// Which folders a user may open to playback, and the bridge shell widening its scope.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/bridge_harness.h"
#include "bridge/playback.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

TEST(PlaybackFolderToAllow, RefusesTooWideFoldersAndResolvesTheRest) {
  testing::TempDir tmp;
  const fs::path home = tmp / "home" / "ann";
  fs::create_directories(home / "Recordings");
  // The link gives the home folder a second name. Comparing unresolved text would let "home-link"
  // through as a folder other than home.
  fs::create_directory_symlink(home, tmp / "home-link");
  struct Case {
    const char* name;
    fs::path folder;
    // The reasons in the table are spelled as std::string because a bare literal converts equally
    // well to fs::path, and the variant could not choose between the two.
    std::variant<fs::path, std::string> answer;  // the folder to allow, or the reason
  };
  // The system folder rule covers the listed folder itself, not what lies below it: "/usr/" is
  // refused while "/usr/share" is allowed. Dots are resolved before the rules apply, so "/usr/.."
  // counts as the root.
  const Case cases[] = {
      {"a folder in the home folder", home / "Recordings", fs::canonical(home / "Recordings")},
      {"dots and a trailing slash resolve", home / "Recordings" / ".." / "Recordings" / "", fs::canonical(home / "Recordings")},
      {"a link resolves to its target", tmp / "home-link" / "Recordings", fs::canonical(home / "Recordings")},
      {"a folder inside a system folder", "/usr/share", fs::path("/usr/share")},
      {"relative", "Recordings", std::string("the path must be absolute")},
      {"missing", home / "gone", std::string("No such file or directory (os error 2)")},
      {"the root", "/", std::string("it is the whole file system")},
      {"the root by dots", "/usr/..", std::string("it is the whole file system")},
      {"/etc", "/etc", std::string("it is a system folder")},
      {"/usr", "/usr/", std::string("it is a system folder")},
      {"/proc", "/proc", std::string("it is a system folder")},
      {"/lib", "/lib", std::string("it is a system folder")},
      {"/var", "/var", std::string("it is a system folder")},
      {"the home folder", home, std::string("it is the home folder itself")},
      {"the home folder through a link", tmp / "home-link", std::string("it is the home folder itself")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = playback_folder_to_allow(c.folder, home);
    // The alternative the row holds decides the check: a path means the folder must be accepted
    // and come back resolved, a string means refusal with exactly that text.
    if (const auto* folder = std::get_if<fs::path>(&c.answer)) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, *folder);
    } else {
      ASSERT_FALSE(answer) << *answer;
      EXPECT_EQ(answer.error(), std::get<std::string>(c.answer));
    }
  }
}

TEST(BridgeShell, AllowsPlaybackFromAFolderAndDoesNothingForTheTaskbar) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "chosen");
  std::ofstream(tmp / "chosen" / "meeting.wav") << "RIFF";
  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);
  testing::BridgeThread server(dispatcher, BridgeOptions{.assets = {}, .playback_folders = {}});
  const Shell shell = bridge_shell(server.bridge());
  const std::string head = "Host: " + server.host() + "\r\nCookie: " + server.cookie() + "\r\n";
  // With no extra characters allowed, GLib escapes the slashes too, so the absolute path becomes
  // one segment after "/asset/". The result belongs to the caller, hence the copy before g_free.
  char* escaped = g_uri_escape_string((tmp / "chosen" / "meeting.wav").c_str(), nullptr, FALSE);
  const std::string target = std::string("/asset/") + escaped;
  g_free(escaped);

  // The server starts with no playback folder, so the file is refused although it exists. The same
  // request succeeds after the shell call, without a restart.
  EXPECT_EQ(testing::http_request(server.port(), target, head).status, 403);
  ASSERT_TRUE(shell.allow_playback_folder(tmp / "chosen"));
  EXPECT_EQ(testing::http_request(server.port(), target, head).status, 200);
  EXPECT_TRUE(shell.apply_hide_dock_icon(true));
  EXPECT_FALSE(shell.launch_uri);
}

}  // namespace
}  // namespace tovalmie
