// The desktop program in a Wayland session (weston, Debian's): the window named after the
// desktop entry, a second launch that brings back the window that closing minimised, and
// the two shortcuts, which Wayland lets no program take for itself, working in the window.
#include "shell/desktop_fixture.h"

namespace tovalmie {
namespace {

constexpr const char* kSocket = "wayland-tovalmie";

// weston with its desktop shell, on a socket in the test's runtime folder: headless (no
// input devices), or with the X display's keyboard and pointer through its X11 backend
// (a 1300 x 900 window on Xvfb, at its top left). Its scene graph (weston-debug) says what
// it shows.
struct Weston {
  fs::path runtime;
  std::unique_ptr<testing::ChildProcess> server;

  Weston(fs::path runtime_dir, const fs::path& log, bool input) : runtime(std::move(runtime_dir)) {
    server = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"weston", input ? "--backend=x11-backend.so" : "--backend=headless-backend.so",
                                 "--use-pixman", "--width=1300", "--height=900", "--idle-time=0",
                                 std::string("--socket=") + kSocket, "--debug"},
        std::vector<testing::EnvChange>{{"XDG_RUNTIME_DIR", runtime.string()},
                                        {"WAYLAND_DISPLAY", std::nullopt},
                                        {"DISPLAY", input ? std::optional(session().display) : std::nullopt}},
        log);
  }

  // The scene graph's dump: outputs, layers and the views on them. A minimised window is
  // on none of them.
  std::string scene() const {
    testing::TempDir dir;
    auto dump = testing::run_child({"weston-debug", "scene-graph"},
                                   {{"XDG_RUNTIME_DIR", runtime.string()}, {"WAYLAND_DISPLAY", kSocket}}, dir.path(),
                                   10s);
    return dump.output;
  }

  // Up once its shell draws the background.
  bool ready() const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && server->running()) {
      if (scene().find("background for output") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The application id of the shown window titled "Tovalmie", or "" while none is shown.
  std::string shown_app_id() const {
    const std::string text = scene();
    const std::string mark = "top-level window 'Tovalmie' of ";
    const auto at = text.find(mark);
    if (at == std::string::npos) return "";
    const auto start = at + mark.size();
    return text.substr(start, text.find(", 0x", start) - start);
  }

  // Where the close button of the window titled "Tovalmie" is on the output: at the right
  // of the title bar GTK draws, whose frame is the window's opaque part.
  std::pair<int, int> close_button() const {
    const std::string text = scene();
    const auto at = text.find("top-level window 'Tovalmie'");
    int left = 0, top = 0, right = -1, bottom = 0;
    if (at != std::string::npos)
      std::sscanf(text.c_str() + text.find("opaque: (", at), "opaque: (%d, %d) -> (%d, %d)", &left, &top, &right,
                  &bottom);
    return {right - 18, top + 18};
  }

  bool wait_shown(bool shown, std::chrono::seconds limit = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (shown_app_id().empty() != shown) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

struct DesktopWaylandTest : DesktopTest {
  // The keyboard's presses go to weston's window on the X display, and from there to the
  // window weston gave the focus.
  static void focus_weston() {
    testing::ScopedEnv display("DISPLAY", session().display);
    const auto focused =
        testing::run_tool({"xdotool", "search", "--class", "^Weston Compositor$", "windowfocus", "--sync"});
    EXPECT_EQ(focused.exit_code, 0) << focused.errors;
  }

  // A click at (x, y) of weston's output, which lies at the top left of the X display.
  static void click_at(std::pair<int, int> at) {
    testing::ScopedEnv display("DISPLAY", session().display);
    const auto clicked = testing::run_tool(
        {"xdotool", "mousemove", std::to_string(at.first), std::to_string(at.second), "click", "1"});
    EXPECT_EQ(clicked.exit_code, 0) << clicked.errors;
  }

  // The program's environment on weston's socket, with no X display to fall back on.
  std::vector<testing::EnvChange> wayland_env(std::vector<testing::EnvChange> extra = {}) const {
    std::vector<testing::EnvChange> changes = env();
    extra.insert(extra.end(), {{"WAYLAND_DISPLAY", kSocket}, {"DISPLAY", std::nullopt}, {"GDK_BACKEND", "wayland"}});
    for (auto& change : extra) {
      std::erase_if(changes, [&](const testing::EnvChange& old) { return old.first == change.first; });
      changes.push_back(std::move(change));
    }
    return changes;
  }
};

// Without input devices: the window's application id is the desktop entry's name, and a
// second launch hands the running one the activation token its launcher gave.
TEST_F(DesktopWaylandTest, TheWindowIsNamedAfterItsEntryAndASecondLaunchHandsOverItsToken) {
  Weston weston(tmp / "run", tmp / "weston.txt", false);
  ASSERT_TRUE(weston.ready()) << weston.server->output();
  testing::ChildProcess program({kProgram}, wayland_env(), tmp / "out.txt");
  ASSERT_TRUE(weston.wait_shown(true)) << program.output();
  EXPECT_EQ(weston.shown_app_id(), "app.tovalmie.desktop");

  const auto from = program.output().size();
  testing::ChildProcess second({kProgram}, wayland_env({{"XDG_ACTIVATION_TOKEN", "launch-token-1"}}),
                               tmp / "second.txt");
  EXPECT_EQ(second.wait(30s), 0) << second.output();
  EXPECT_NE(second.output().find("showing its window (with the launcher's activation token)"), std::string::npos)
      << second.output();
  EXPECT_TRUE(wait_for_output(program, "The main window asks to come forward with the launcher's activation token",
                              20s, from))
      << program.output();
  EXPECT_EQ(weston.shown_app_id(), "app.tovalmie.desktop");

  // Any program on the session bus may ask: a token no launcher makes (one far too long
  // for the display server's messages, one with a line break) is not passed on.
  // (As GVariant text: "\n" is the escape of a line break.)
  for (const std::string& crafted : {std::string(5000, 'x'), std::string("two\\nlines")}) {
    const auto before = program.output().size();
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session().bus);
    const auto asked = testing::run_tool({"gdbus", "call", "--session", "--dest", "app.tovalmie.desktop",
                                          "--object-path", "/app/tovalmie/desktop", "--method",
                                          "org.gtk.Actions.Activate", "present", "[<'" + crafted + "'>]", "{}"});
    ASSERT_EQ(asked.exit_code, 0) << asked.errors;
    EXPECT_TRUE(wait_for_output(program, "The main window asks to come forward without an activation token", 20s,
                                before))
        << program.output().substr(before);
  }
  EXPECT_TRUE(program.running());
  EXPECT_EQ(weston.shown_app_id(), "app.tovalmie.desktop");

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

// With a keyboard: the session lets no program take keys for itself, so Settings says the
// shortcuts work only while Tovalmie is in front, and there both do: the record shortcut
// starts a recording, the highlight shortcut marks a moment in it (once, held down), the
// record shortcut stops it.
TEST_F(DesktopWaylandTest, BothShortcutsWorkInTheWindow) {
  auto sound = testing::SoundServer::start();
  ASSERT_TRUE(sound) << sound.error();
  Weston weston(tmp / "run", tmp / "weston.txt", true);
  ASSERT_TRUE(weston.ready()) << weston.server->output();
  const fs::path page = write_real_page("probe.js", std::string(kProbe) + R"(
watch(() => `recording ${ui.recording} marks ${ui.activeMeeting?.highlights?.length ?? 0}`);
watch(() => `scope ${document.getElementById("shortcuts-scope").textContent} | ${document.getElementById("record-shortcut-copy").textContent}`);
)");
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, wayland_env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording false marks 0", 90s)) << program.output();
  EXPECT_TRUE(wait_for_output(program,
                              "CHECK scope Work only while Tovalmie is in front | Global shortcuts need an X11 session; "
                              "this desktop session does not let programs register them.\n",
                              10s))
      << program.output();
  ASSERT_TRUE(weston.wait_shown(true)) << program.output();
  focus_weston();

  press("ctrl+alt+r");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording true marks 0")) << program.output();
  // Held down past the keyboard's repeat delay, as a hand holds them.
  {
    testing::ScopedEnv display("DISPLAY", session().display);
    for (const char* direction : {"keydown", "keyup"}) {
      const auto sent = testing::run_tool({"xdotool", direction, "ctrl+alt+shift+h"});
      EXPECT_EQ(sent.exit_code, 0) << sent.errors;
      if (std::string_view(direction) == "keydown") std::this_thread::sleep_for(1500ms);
    }
  }
  ASSERT_TRUE(wait_for_output(program, "CHECK recording true marks 1")) << program.output();
  screenshot("desktop-wayland-marked");
  const auto stopped = program.output().size();
  press("ctrl+alt+r");
  EXPECT_TRUE(wait_for_output(program, "CHECK recording false", 30s, stopped)) << program.output();
  EXPECT_EQ(program.output().find("marks 2"), std::string::npos) << program.output();

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

// Without a tray, closing the window minimises it, which Wayland lets no program undo and
// reports to none: a second launch brings it back all the same, and the log says how.
TEST_F(DesktopWaylandTest, ASecondLaunchBringsBackTheWindowThatClosingMinimised) {
  Weston weston(tmp / "run", tmp / "weston.txt", true);
  ASSERT_TRUE(weston.ready()) << weston.server->output();
  testing::ChildProcess program({kProgram}, wayland_env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "No system tray is running")) << program.output();
  ASSERT_TRUE(weston.wait_shown(true)) << program.output();

  click_at(weston.close_button());
  ASSERT_TRUE(weston.wait_shown(false, 20s)) << "closing did not minimise the window\n" << program.output();
  EXPECT_TRUE(program.running());

  const auto from = program.output().size();
  testing::ChildProcess second({kProgram}, wayland_env({{"XDG_ACTIVATION_TOKEN", "launch-token-2"}}),
                               tmp / "second.txt");
  EXPECT_EQ(second.wait(30s), 0) << second.output();
  EXPECT_TRUE(weston.wait_shown(true, 20s)) << "the window did not come back\n" << program.output();
  EXPECT_EQ(weston.shown_app_id(), "app.tovalmie.desktop");
  ASSERT_TRUE(wait_for_output(program, "Main window restore requested", 20s, from)) << program.output();
  const std::string said = program.output().substr(from);
  for (const char* line : {"The main window was minimised, which Wayland lets no program undo: it is shown anew",
                           "The main window asks to come forward with the launcher's activation token",
                           "Main window restore requested (visible=Ok(true), minimized=Ok(false))"})
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

}  // namespace
}  // namespace tovalmie
