// The desktop tests' fixture: a private X display and session bus for the test process,
// the program started on them with a fresh home, the window read the way a window
// manager reads it, key presses on that display, and the page's own files with a probe
// module of the test's.
//
// Include it last: Xlib's macros (Bool, Status, ...) would break headers after it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app/serve.h"
#include "support/audio_files.h"
#include "support/child_process.h"
#include "support/run_tool.h"
#include "support/scoped_env.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"
#include "app/update_checker.h"
#include "util/fs.h"
#include "util/version.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tovalmie {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kProgram = TOVALMIE_BINARY_DIR "/tovalmie";

// ---- the X side, read the way a window manager reads it

struct WindowFacts {
  bool found = false;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::string wm_class;  // "name class", as the desktop matches it to an entry
};

inline Window find_window(Display* display, const char* title) {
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
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

inline WindowFacts window_facts(const std::string& display_name) {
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
    XClassHint names{};
    if (XGetClassHint(display, window, &names) != 0) {
      facts.wm_class = std::string(names.res_name) + " " + names.res_class;
      XFree(names.res_name);
      XFree(names.res_class);
    }
  }
  XCloseDisplay(display);
  return facts;
}

// The window's content as the display shows it now: the share of its pixels that are
// light (luminance over 0.7), and the frame itself for people to look at; -1 when it
// cannot be read.
struct Frame {
  double light = -1.0;
  int width = 0, height = 0;
  std::string rgb;
};

// `window`: the one to read, else the one titled "Tovalmie".
inline Frame window_frame(Display* display, Window window = 0) {
  Frame frame;
  if (window == 0) window = find_window(display, "Tovalmie");
  XWindowAttributes attributes{};
  if (window == 0 || XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable)
    return frame;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return frame;
  frame.width = attributes.width;
  frame.height = attributes.height;
  long light = 0;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const auto r = static_cast<unsigned char>(pixel >> 16), g = static_cast<unsigned char>(pixel >> 8),
                 b = static_cast<unsigned char>(pixel);
      frame.rgb += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
      if (0.2126 * r + 0.7152 * g + 0.0722 * b > 0.7 * 255) ++light;
    }
  }
  XDestroyImage(image);
  frame.light = static_cast<double>(light) / (static_cast<double>(frame.width) * frame.height);
  return frame;
}

inline void save_frame(const Frame& frame, const std::string& name) {
  fs::create_directories(TOVALMIE_BINARY_DIR "/screenshots");
  const fs::path ppm = fs::path(TOVALMIE_BINARY_DIR "/screenshots") / (name + ".ppm");
  ASSERT_TRUE(write_file(ppm, "P6\n" + std::to_string(frame.width) + " " + std::to_string(frame.height) +
                                  "\n255\n" + frame.rgb));
  const auto png = testing::run_tool({"convert", ppm.string(), fs::path(ppm).replace_extension(".png").string()});
  EXPECT_EQ(png.exit_code, 0) << png.errors;
  fs::remove(ppm);
}

// What the close button of a window manager sends to the window titled `title`.
inline void send_close_request(const std::string& display_name, const char* title = "Tovalmie") {
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(display_name.c_str());
  ASSERT_NE(display, nullptr);
  Window window = find_window(display, title);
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

// Another program's window that has the keyboard focus, as when the user works in
// another application; gone with this object.
struct OtherWindow {
  Display* display = nullptr;
  Window window = 0;

  explicit OtherWindow(const std::string& display_name) {
    display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
    XStoreName(display, window, "Another program");
    XSelectInput(display, window, StructureNotifyMask);
    XMapRaised(display, window);
    for (XEvent event{}; XNextEvent(display, &event) == 0 && event.type != MapNotify;) {
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XFlush(display);
  }
  ~OtherWindow() {
    if (display != nullptr) XCloseDisplay(display);
  }
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;
};

// What a window manager is asked when a program minimises its window (without a window
// manager nothing else shows it): watched from before the request on.
struct IconifyWatch {
  Display* display = nullptr;

  explicit IconifyWatch(const std::string& display_name) {
    XSetErrorHandler(ignore_x_error);
    display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) return;
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);  // in force before the test asks the program anything
  }
  ~IconifyWatch() {
    if (display != nullptr) XCloseDisplay(display);
  }
  IconifyWatch(const IconifyWatch&) = delete;
  IconifyWatch& operator=(const IconifyWatch&) = delete;

  // True once the window titled "Tovalmie" asked to be minimised (iconic state).
  bool wait(std::chrono::seconds limit) {
    if (display == nullptr) return false;
    const Atom change_state = XInternAtom(display, "WM_CHANGE_STATE", False);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display) > 0) {
        XEvent event{};
        XNextEvent(display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == change_state &&
            event.xclient.data.l[0] == IconicState && event.xclient.window == find_window(display, "Tovalmie"))
          return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// ---- the session: display and bus, for the whole suite

struct Session {
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<testing::ChildProcess> process;
  std::string display;
  std::string bus;
};

inline Session& session() {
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
            // What the view draws with GL (the recording console, a page with animations)
            // never reaches Xvfb's screen, so screenshots of it come out blank.
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {std::string(kBridgeFileVariable), (tmp / "bridge.json").string()}};
  }

  // Activates one of the program's actions (the tray menu's items) over the session bus.
  testing::ToolResult activate(const std::string& action) const {
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session().bus);
    return testing::run_tool({"gdbus", "call", "--session", "--dest", "app.tovalmie.desktop", "--object-path",
                              "/app/tovalmie/desktop", "--method", "org.gtk.Actions.Activate", action, "[]", "{}"});
  }

  // `text` in the program's output, at or after `from` (an earlier size of the output).
  // The limit only ends a run that is stuck: a loaded machine starts the view slowly.
  static bool wait_for_output(testing::ChildProcess& program, const std::string& text,
                              std::chrono::seconds limit = 90s, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (program.output().find(text, from) != std::string::npos) return true;
      if (!program.running()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Whether one of `texts` appears in the program's output at or after `from`, once one
  // does (false when none did before the limit or the program's end).
  static bool wait_for_any(testing::ChildProcess& program, const std::vector<std::string>& texts,
                           std::chrono::seconds limit, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = program.output();
      for (const auto& text : texts)
        if (out.find(text, from) != std::string::npos) return true;
      if (!program.running()) return false;
      std::this_thread::sleep_for(20ms);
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

  // Without a window manager nothing gives the window the keyboard: the display is asked
  // to, as a window manager would.
  static void focus_window() {
    testing::ScopedEnv display("DISPLAY", session().display);
    const auto focused =
        testing::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Tovalmie$", "windowfocus", "--sync"});
    ASSERT_EQ(focused.exit_code, 0) << focused.errors;
  }

  // Keys pressed on the display the way a user presses them ("ctrl+alt+shift+h").
  static void press(const std::string& keys) {
    testing::ScopedEnv display("DISPLAY", session().display);
    const auto pressed = testing::run_tool({"xdotool", "key", "--clearmodifiers", keys});
    EXPECT_EQ(pressed.exit_code, 0) << pressed.errors;
  }

  // A left click at (x, y) inside the window's page.
  static void click(int x, int y) {
    testing::ScopedEnv display("DISPLAY", session().display);
    const auto found = testing::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Tovalmie$"});
    ASSERT_EQ(found.exit_code, 0) << found.errors;
    const std::string window = found.output.substr(0, found.output.find('\n'));
    const auto clicked = testing::run_tool(
        {"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
    EXPECT_EQ(clicked.exit_code, 0) << clicked.errors;
  }

  // The whole display, as build/screenshots/<name>.png, once the view has drawn what
  // the page just changed.
  static void screenshot(const std::string& name) {
    std::this_thread::sleep_for(1s);
    fs::create_directories(TOVALMIE_BINARY_DIR "/screenshots");
    testing::ScopedEnv display("DISPLAY", session().display);
    const auto shot = testing::run_tool(
        {"import", "-window", "root", std::string(TOVALMIE_BINARY_DIR "/screenshots/") + name + ".png"});
    EXPECT_EQ(shot.exit_code, 0) << shot.errors;
  }

  // The start of a probe module: a returning user (setup seen, consent reminder
  // dismissed), `say` to the output, the page's state `ui`, and `watch(describe)`, which
  // says what `describe()` returns each time it changes once the page is ready.
  static constexpr const char* kProbe = R"(localStorage.setItem("tovalmie-setup-seen", "true");
localStorage.setItem("tovalmie-recording-consent-reminder-v1", "dismissed");
const say = (text) => console.log("CHECK " + text);
const { ui } = await import("/src/state.js");
const watch = (describe) => {
  let said = null;
  const tick = () => {
    const now = document.body.dataset.ready === "true" ? describe() : null;
    if (now !== null && now !== said) say((said = now));
    setTimeout(tick, 100);
  };
  tick();
};
)";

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
};

}  // namespace tovalmie
