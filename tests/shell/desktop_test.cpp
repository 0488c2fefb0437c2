// The desktop program as a user meets it, on a private X display and session bus: the
// window, the page in it, its storage, audio and policy, the tray's actions, closing,
// a second launch, "Quit", and the library it shares with no one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app/serve.h"
#include "support/audio_files.h"
#include "support/child_process.h"
#include "support/meeting_rows.h"
#include "support/run_tool.h"
#include "support/scoped_env.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"
#include "app/update_checker.h"
#include "util/fs.h"
#include "util/version.h"

// Last: Xlib's macros (Bool, Status, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = TOVALMIE_BINARY_DIR "/tovalmie";

// ---- the X side, read the way a window manager reads it

struct WindowFacts {
  bool found = false;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

Window find_window(Display* display, const char* title) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      if (std::string(name) == title) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Windows come and go while the tree is walked (the web view's own among them); a
// property read of one that just went must not end the test process, as Xlib's default
// error handler would.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

WindowFacts window_facts(const std::string& display_name) {
  WindowFacts facts;
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return facts;
  if (Window window = find_window(display, "Tovalmie")) {
    facts.found = true;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    facts.viewable = attributes.map_state == IsViewable;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &facts.x, &facts.y, &child);
    facts.width = attributes.width;
    facts.height = attributes.height;
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(display, window, &hints, &supplied) != 0 && (hints.flags & PMinSize) != 0) {
      facts.min_width = hints.min_width;
      facts.min_height = hints.min_height;
    }
  }
  XCloseDisplay(display);
  return facts;
}

// What the close button of a window manager sends.
void send_close_request(const std::string& display_name) {
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(display_name.c_str());
  ASSERT_NE(display, nullptr);
  Window window = find_window(display, "Tovalmie");
  ASSERT_NE(window, 0u);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

// ---- the session: display and bus, for the whole suite

struct Session {
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<testing::ChildProcess> process;
  std::string display;
  std::string bus;
};

Session& session() {
  static Session s;
  return s;
}

struct DesktopTest : ::testing::Test {
  static void SetUpTestSuite() {
    Session& s = session();
    if (s.process) return;
    s.dir = std::make_unique<testing::TempDir>();
    const fs::path file = *s.dir / "session.env";
    s.process = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{TOVALMIE_SOURCE_DIR "/tests/shell/desktop_session.sh", file.string()},
        std::vector<testing::EnvChange>{}, *s.dir / "session.txt");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && !fs::exists(file)) std::this_thread::sleep_for(20ms);
    auto text = read_file(file);
    if (!text) return;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("DISPLAY=")) s.display = line.substr(8);
      if (line.starts_with("DBUS_SESSION_BUS_ADDRESS=")) s.bus = line.substr(25);
    }
  }
  static void TearDownTestSuite() {
    Session& s = session();
    if (s.process) {
      s.process->signal(SIGTERM);
      s.process->wait(10s);
    }
    s = Session{};
  }

  void SetUp() override {
    ASSERT_FALSE(session().display.empty()) << "no private display: " << session().process->output();
    const fs::path data = tmp / "home" / ".local/share/tovalmie";
    fs::create_directories(data);
    fs::create_directories(tmp / "run");
    ::chmod((tmp / "run").c_str(), 0700);
    // An update check made just now, so the program asks no outside server.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    ASSERT_TRUE(write_file(data / std::string(kUpdateCacheFileName),
                           update_cache_text(UpdateCache{.latest_version = std::string(kAppVersion),
                                                         .description = std::nullopt,
                                                         .last_checked = now})));
  }

  testing::TempDir tmp;

  std::vector<testing::EnvChange> env() const {
    return {{"HOME", (tmp / "home").string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_STATE_HOME", std::nullopt},
            // Set, not removed: without it Mesa's shader cache goes to the account's home
            // from the password file, whatever HOME says.
            {"XDG_CACHE_HOME", (tmp / "home" / ".cache").string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_RUNTIME_DIR", (tmp / "run").string()},
            {"DISPLAY", session().display},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", session().bus},
            {"NO_AT_BRIDGE", "1"},
            // No sound server here: the web view's automatic audio sink would end up
            // trying JACK, whose library leaves its registry in /dev/shm.
            {"GST_PLUGIN_FEATURE_RANK", "jackaudiosink:NONE,jackaudiosrc:NONE"},
            {std::string(kBridgeFileVariable), (tmp / "bridge.json").string()}};
  }

  // Activates one of the program's actions (the tray menu's items) over the session bus.
  testing::ToolResult activate(const std::string& action) const {
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session().bus);
    return testing::run_tool({"gdbus", "call", "--session", "--dest", "app.tovalmie.desktop", "--object-path",
                              "/app/tovalmie/desktop", "--method", "org.gtk.Actions.Activate", action, "[]", "{}"});
  }

  static bool wait_for_output(testing::ChildProcess& program, const std::string& text,
                              std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (program.output().find(text) != std::string::npos) return true;
      if (!program.running()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static bool wait_for_window(bool viewable, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const WindowFacts facts = window_facts(session().display);
      if (facts.found && facts.viewable == viewable) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The page's own files, served from a folder the way the program embeds them, with one
  // module of the test's that runs before the page's own scripts.
  fs::path write_real_page(const std::string& name, const std::string& script) const {
    const fs::path page = tmp / "page";
    fs::copy(TOVALMIE_SOURCE_DIR "/ui", page, fs::copy_options::recursive);
    fs::copy(TOVALMIE_BINARY_DIR "/page_built", page, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::string index = read_file(page / "index.html").value_or("");
    const auto main_script = index.find("<script type=\"module\" src=\"/src/main.js\">");
    EXPECT_NE(main_script, std::string::npos);
    if (main_script != std::string::npos)
      index.insert(main_script, "<script type=\"module\" src=\"/" + name + "\"></script>\n  ");
    EXPECT_TRUE(write_file(page / "index.html", index));
    EXPECT_TRUE(write_file(page / name, script));
    return page;
  }

  // A page of our own in place of the built-in one: the page's bridge module and a
  // script that reports to the console (which the test build copies to the output).
  fs::path write_fixture_page(const fs::path& audio) const {
    const fs::path page = tmp / "page";
    fs::create_directories(page / "assets");
    EXPECT_TRUE(fs::copy_file(TOVALMIE_SOURCE_DIR "/ui/assets/bridge.js", page / "assets" / "bridge.js"));
    EXPECT_TRUE(write_file(page / "index.html", R"(<!doctype html>
<html><head><meta charset="utf-8"><title>fixture</title>
<link rel="stylesheet" href="/sheet.css">
<script>window.inlineRan = true;</script>
<script type="module" src="/check.js"></script>
</head><body><div id="box" style="width: 123px">box</div><div id="sheet">sheet</div></body></html>
)"));
    EXPECT_TRUE(write_file(page / "sheet.css", "#sheet { width: 77px; }\n"));
    EXPECT_TRUE(write_file(page / "check.js", R"(import { invoke, listen, convertFileSrc } from "/assets/bridge.js";
const say = (text) => console.log("CHECK " + text);
say("module ran");
say("inline " + (window.inlineRan === true ? "ran" : "blocked"));
say("style " + getComputedStyle(document.getElementById("box")).width);
say("sheet " + getComputedStyle(document.getElementById("sheet")).width);
say("stored " + localStorage.getItem("kept"));
localStorage.setItem("kept", "yes");
say("secure " + window.isSecureContext);
invoke("get_settings").then((s) => say("settings " + s.model), (e) => say("settings failed " + e));
listen("direct-record-requested", () => say("event direct-record-requested"))
  .then(() => listen("new-meeting-requested", () => say("event new-meeting-requested")))
  .then(() => say("listening"));
say("window.open " + (window.open("https://example.invalid/") === null ? "refused" : "opened"));
const audio = new Audio(convertFileSrc(")" + audio.string() + R"("));
audio.addEventListener("error", () => say("audio error " + (audio.error && audio.error.code)));
audio.addEventListener("loadedmetadata", () => {
  say("audio duration " + Math.round(audio.duration));
  audio.currentTime = 2.5;
});
audio.addEventListener("seeked", () => say("audio seeked " + audio.currentTime.toFixed(1)));
audio.load();
)"));
    return page;
  }
};

TEST_F(DesktopTest, WindowPageTrayCloseSecondLaunchAndQuit) {
  const fs::path audio = tmp / "home" / ".local/share/tovalmie/meetings/m1/meeting.wav";
  fs::create_directories(audio.parent_path());
  testing::sine_wav(audio, 16000, 4.0);
  const fs::path page = write_fixture_page(audio);

  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "first.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK listening")) << program.output();
  ASSERT_TRUE(wait_for_output(program, "CHECK audio seeked")) << program.output();
  const std::string output = program.output();
  for (const char* expected : {"CHECK module ran", "CHECK inline blocked", "CHECK style 123px", "CHECK sheet 77px", "CHECK stored null",
                               "CHECK secure true", "CHECK settings parakeet", "CHECK window.open refused",
                               "CHECK audio duration 4", "CHECK audio seeked 2.5"})
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;

  // Centred at its size, and no smaller than its minimum.
  ASSERT_TRUE(wait_for_window(true));
  const WindowFacts facts = window_facts(session().display);
  EXPECT_EQ(facts.width, 1180);
  EXPECT_EQ(facts.height, 780);
  EXPECT_EQ(facts.x, (1600 - 1180) / 2);
  EXPECT_EQ(facts.y, (1000 - 780) / 2);
  EXPECT_EQ(facts.min_width, 900);
  EXPECT_EQ(facts.min_height, 620);

  // The tray's images were written for the tray host to read.
  for (const char* state : {"idle", "recording", "transcribing"})
    EXPECT_TRUE(fs::exists(tmp / "run" / "tovalmie" / "tray" / (std::string("tovalmie-tray-") + state + ".png")))
        << state;

  // The tray menu's record item asks the page to start a recording (none runs).
  ASSERT_EQ(activate("toggle-recording").exit_code, 0);
  EXPECT_TRUE(wait_for_output(program, "CHECK event direct-record-requested")) << program.output();

  // Closing hides the window; the program runs on.
  send_close_request(session().display);
  ASSERT_TRUE(wait_for_window(false)) << program.output();
  EXPECT_TRUE(program.running());

  // "New Meeting" brings it back before the page hears of it.
  ASSERT_EQ(activate("new-meeting").exit_code, 0);
  EXPECT_TRUE(wait_for_window(true));
  EXPECT_TRUE(wait_for_output(program, "CHECK event new-meeting-requested")) << program.output();

  // A second launch shows the running one's window and ends at once.
  send_close_request(session().display);
  ASSERT_TRUE(wait_for_window(false));
  testing::ChildProcess second({kProgram}, env(), tmp / "second.txt");
  EXPECT_EQ(second.wait(20s), 0) << second.output();
  EXPECT_TRUE(wait_for_window(true)) << program.output();

  // --serve may not open the library the window has open.
  testing::ChildProcess serve({kProgram, "--serve"}, env(), tmp / "serve.txt");
  EXPECT_EQ(serve.wait(20s), 1) << serve.output();
  EXPECT_NE(serve.output().find("Tovalmie is already running"), std::string::npos) << serve.output();

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(20s), 0) << program.output();
  EXPECT_NE(program.output().find("Main window restore requested (visible=Ok(true), minimized=Ok(false))"),
            std::string::npos);

  // The page's local storage lives on with its origin.
  testing::ChildProcess again({kProgram, "--test-page=" + page.string()}, env(), tmp / "again.txt");
  EXPECT_TRUE(wait_for_output(again, "CHECK stored yes")) << again.output();
  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(again.wait(20s), 0) << again.output();
}

// The page's own files with a probe that reports once the page says it is ready.
TEST_F(DesktopTest, ThePageLoadsStyledWithItsFontsAndNoConsoleError) {
  const fs::path page = write_real_page("probe.js", R"(const say = (text) => console.log("CHECK " + text);
const report = async () => {
  say("sidebar " + getComputedStyle(document.querySelector(".sidebar")).width);
  const faces = await document.fonts.load("16px Inter");
  say("inter faces " + faces.length);
  say("done");
};
const wait = () => (document.body.dataset.ready === "true" ? report() : setTimeout(wait, 100));
wait();
)");

  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK done")) << program.output();
  const std::string output = program.output();
  EXPECT_NE(output.find("CHECK sidebar 232px"), std::string::npos) << output;
  EXPECT_NE(output.find("CHECK inter faces 1"), std::string::npos) << output;
  // WebKit writes the page's console to the output: no error of any kind.
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("CONSOLE") != std::string::npos) {
      EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
    }
  }
  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(20s), 0) << program.output();
}

// The record shortcut, pressed on the X display as a user would (keybinder grabs it for
// the page), starts a recording in the real page, and pressed again stops it. The test's
// module stores what a returning user has stored (setup seen, consent reminder
// dismissed) and reports the recording state.
TEST_F(DesktopTest, TheRecordShortcutStartsAndStopsARecording) {
  auto sound = testing::SoundServer::start();
  ASSERT_TRUE(sound) << sound.error();
  const fs::path page = write_real_page("returning-user.js", R"(localStorage.setItem("tovalmie-setup-seen", "true");
localStorage.setItem("tovalmie-recording-consent-reminder-v1", "dismissed");
const say = (text) => console.log("CHECK " + text);
const { ui } = await import("/src/state.js");
let said = null;
const watch = () => {
  const now = document.body.dataset.ready === "true" ? "recording " + ui.recording : null;
  if (now !== null && now !== said) say((said = now));
  setTimeout(watch, 100);
};
watch();
)");

  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording false")) << program.output();
  const auto press = [] {
    testing::ScopedEnv display("DISPLAY", session().display);
    return testing::run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+alt+r"});
  };
  ASSERT_EQ(press().exit_code, 0);
  ASSERT_TRUE(wait_for_output(program, "CHECK recording true")) << program.output();
  const fs::path meetings = tmp / "home" / ".local/share/tovalmie/meetings";
  EXPECT_TRUE(fs::exists(meetings) && !fs::is_empty(meetings)) << "the recording has its folder";

  const auto stopped = program.output().size();
  ASSERT_EQ(press().exit_code, 0);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline &&
         program.output().find("CHECK recording false", stopped) == std::string::npos)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(program.output().find("CHECK recording false", stopped), std::string::npos) << program.output();

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

// The window with the built-in page, saved under build/screenshots for people to look at.
TEST_F(DesktopTest, ShowsTheBuiltInPage) {
  testing::ChildProcess program({kProgram}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_window(true)) << program.output();
  std::this_thread::sleep_for(3s);  // the page's first answers
  fs::create_directories(TOVALMIE_BINARY_DIR "/screenshots");
  {
    testing::ScopedEnv display("DISPLAY", session().display);
    const auto shot = testing::run_tool(
        {"import", "-window", "root", TOVALMIE_BINARY_DIR "/screenshots/desktop-window.png"});
    EXPECT_EQ(shot.exit_code, 0) << shot.errors;
  }
  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(20s), 0) << program.output();
}

TEST_F(DesktopTest, TheWindowWaitsWhileServeHoldsTheLibrary) {
  testing::ChildProcess serve({kProgram, "--serve"}, env(), tmp / "serve.txt");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && !fs::exists(tmp / "bridge.json"))
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(tmp / "bridge.json")) << serve.output();
  testing::ChildProcess desktop({kProgram}, env(), tmp / "desktop.txt");
  EXPECT_EQ(desktop.wait(20s), 1) << desktop.output();
  EXPECT_NE(desktop.output().find("Tovalmie is already running"), std::string::npos) << desktop.output();
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(20s), 0);
}

// Recording straight into the home folder: the home folder is never opened to the page,
// yet each meeting in it plays from its own folder.
TEST_F(DesktopTest, AMeetingRecordedIntoTheHomeFolderPlays) {
  const fs::path home = tmp / "home";
  const fs::path audio = home / "2025-03-04 0930 Sync" / "meeting.wav";
  fs::create_directories(audio.parent_path());
  testing::sine_wav(audio, 16000, 4.0);
  const fs::path data = home / ".local/share/tovalmie";
  Settings settings = default_settings();
  settings.recording_directory = home.string();
  ASSERT_TRUE(save_settings(settings, data / "settings.json"));
  {
    auto library = open_meeting_library(data);
    ASSERT_TRUE(library) << library.error();
    Meeting meeting = testing::sample_meeting("sync");
    meeting.microphone_path = (audio.parent_path() / "microphone.wav").string();
    meeting.system_audio_path = (audio.parent_path() / "system-audio.wav").string();
    meeting.mixed_audio_path = audio.string();
    testing::insert_meeting(library->db, meeting);
  }
  const fs::path page = write_fixture_page(audio);

  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK audio seeked")) << program.output();
  EXPECT_NE(program.output().find("CHECK audio duration 4"), std::string::npos) << program.output();
  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(20s), 0) << program.output();
}

// A window with nothing to show cannot be built: the program says so and ends with 101.
TEST_F(DesktopTest, AWindowThatCannotBeBuiltEndsTheProgram) {
  fs::create_directories(tmp / "empty-page");
  testing::ChildProcess program({kProgram, "--test-page=" + (tmp / "empty-page").string()}, env(), tmp / "out.txt");
  EXPECT_EQ(program.wait(20s), 101) << program.output();
  EXPECT_NE(program.output().find("[ERROR][tovalmie] Error while building Tovalmie: the window has no page to show"),
            std::string::npos)
      << program.output();
  EXPECT_FALSE(window_facts(session().display).found);
}

TEST(DesktopWithoutDisplayTest, SaysSoAndEnds) {
  testing::TempDir tmp;
  testing::ChildProcess program({kProgram},
                                {{"HOME", (tmp / "home").string()},
                                 {"XDG_DATA_HOME", std::nullopt},
                                 {"XDG_STATE_HOME", std::nullopt},
                                 {"DISPLAY", std::nullopt},
                                 {"WAYLAND_DISPLAY", std::nullopt}},
                                tmp / "out.txt");
  EXPECT_EQ(program.wait(20s), 1);
  EXPECT_NE(program.output().find("No display found. Start Tovalmie in a desktop session, or use --serve to open "
                                  "it in a browser."),
            std::string::npos)
      << program.output();
  EXPECT_FALSE(fs::exists(tmp / "home" / ".local/share/tovalmie/meetings.sqlite3")) << "no library without a window";
}

}  // namespace
}  // namespace tovalmie
