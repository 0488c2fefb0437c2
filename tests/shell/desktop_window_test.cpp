// The window as a taskbar and a window manager see it, on a private X display and
// session bus: its icon list in and out of a recording, where it stays reachable when
// no tray host shows the tray item, what its first frames look like, and GTK's own
// dialogs and menus in the stored theme.
#include <algorithm>
#include <map>

#include "settings/settings.h"
#include "shell/bus_services.h"
#include "shell/desktop_fixture.h"

#include <X11/Xatom.h>

namespace tovalmie {
namespace {

// One property of the window titled "Tovalmie" as 32-bit items (Xlib hands them over as
// longs); empty when the window or the property is not there.
std::vector<unsigned long> window_property(Display* display, const char* name, Atom type) {
  std::vector<unsigned long> items;
  const Window window = find_window(display, "Tovalmie");
  if (window == 0) return items;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1L << 22, False, type, &actual,
                         &format, &count, &left, &data) == Success &&
      data != nullptr) {
    if (format == 32) items.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    XFree(data);
  }
  return items;
}

// _NET_WM_ICON, the icon list a taskbar shows: width, height and ARGB pixels, one after
// the other.
struct IconList {
  std::vector<unsigned long> items;
  std::vector<int> sizes() const {
    std::vector<int> sizes;
    for (std::size_t at = 0; at + 2 <= items.size(); at += 2 + items[at] * items[at + 1]) {
      EXPECT_EQ(items[at], items[at + 1]) << "a square icon";
      sizes.push_back(static_cast<int>(items[at]));
    }
    return sizes;
  }
  bool operator==(const IconList&) const = default;
};

IconList window_icons() {
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(session().display.c_str());
  if (display == nullptr) return {};
  IconList icons{window_property(display, "_NET_WM_ICON", XA_CARDINAL)};
  XCloseDisplay(display);
  return icons;
}

// The window's icon list is there from the start at the sizes taskbars use, turns to the
// recording icon while a meeting records, and back once it stopped.
TEST_F(DesktopTest, TheWindowIconListIsSetAndFollowsARecording) {
  auto sound = testing::SoundServer::start();
  ASSERT_TRUE(sound) << sound.error();
  const fs::path page = write_real_page("probe.js", std::string(kProbe) + R"(
watch(() => `recording ${ui.recording}`);
)");
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording false", 60s)) << program.output();
  ASSERT_TRUE(wait_for_window(true)) << program.output();

  const std::vector<int> sizes{16, 24, 32, 48, 64, 128, 256};
  const IconList idle = window_icons();
  EXPECT_EQ(idle.sizes(), sizes);

  ASSERT_EQ(activate("toggle-recording").exit_code, 0);
  ASSERT_TRUE(wait_for_output(program, "CHECK recording true")) << program.output();
  EXPECT_TRUE(testing::BusServices::wait_until([&] { return window_icons() != idle; }, 20s))
      << "the icon did not change for the recording";
  const IconList recording = window_icons();
  EXPECT_EQ(recording.sizes(), sizes);

  const auto stopping = program.output().size();
  ASSERT_EQ(activate("toggle-recording").exit_code, 0);
  ASSERT_TRUE(wait_for_output(program, "CHECK recording false", 30s, stopping)) << program.output();
  EXPECT_TRUE(testing::BusServices::wait_until([&] { return window_icons() == idle; }, 30s))
      << "the recording icon stayed after the recording";

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

// What a window manager and its taskbar know of the window, followed from before the
// program starts (there is no window manager here to ask): whether it is mapped, whether
// it asked to be minimised (WM_HINTS at its map, WM_CHANGE_STATE after), and whether it
// asked to stay out of the taskbar and pager (_NET_WM_STATE at its map, the change
// requests after).
struct TaskbarView {
  Display* display = nullptr;
  bool mapped = false, iconic = false, skip_taskbar = false, skip_pager = false;

  explicit TaskbarView(const std::string& display_name) {
    XSetErrorHandler(ignore_x_error);
    display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) return;
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
  }
  ~TaskbarView() {
    if (display != nullptr) XCloseDisplay(display);
  }
  TaskbarView(const TaskbarView&) = delete;
  TaskbarView& operator=(const TaskbarView&) = delete;

  Atom atom(const char* name) const { return XInternAtom(display, name, False); }

  void read_at_map() {
    mapped = true;
    iconic = false;
    if (XWMHints* hints = XGetWMHints(display, find_window(display, "Tovalmie"))) {
      iconic = (hints->flags & StateHint) != 0 && hints->initial_state == IconicState;
      XFree(hints);
    }
    const auto states = window_property(display, "_NET_WM_STATE", XA_ATOM);
    const auto has = [&](const char* name) { return std::ranges::find(states, atom(name)) != states.end(); };
    skip_taskbar = has("_NET_WM_STATE_SKIP_TASKBAR");
    skip_pager = has("_NET_WM_STATE_SKIP_PAGER");
  }

  void change_state(const XClientMessageEvent& message) {
    for (const int at : {1, 2}) {
      const auto which = static_cast<Atom>(message.data.l[at]);
      bool* flag = which == atom("_NET_WM_STATE_SKIP_TASKBAR") ? &skip_taskbar
                   : which == atom("_NET_WM_STATE_SKIP_PAGER") ? &skip_pager
                                                                : nullptr;
      if (flag != nullptr) *flag = message.data.l[0] == 2 ? !*flag : message.data.l[0] == 1;
    }
  }

  void update() {
    while (display != nullptr && XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      const Window window = find_window(display, "Tovalmie");
      if (window == 0) continue;
      if (event.type == MapNotify && event.xmap.window == window) read_at_map();
      if (event.type == UnmapNotify && event.xunmap.window == window) mapped = false;
      if (event.type != ClientMessage || event.xclient.window != window) continue;
      if (event.xclient.message_type == atom("WM_CHANGE_STATE") && event.xclient.data.l[0] == IconicState)
        iconic = true;
      if (event.xclient.message_type == atom("_NET_WM_STATE")) change_state(event.xclient);
    }
  }

  template <typename Ready>
  bool wait(Ready ready, std::chrono::seconds limit = 20s) {
    return testing::BusServices::wait_until([&] { return update(), ready(); }, limit);
  }
  bool in_taskbar() const { return mapped && !skip_taskbar && !skip_pager; }
};

void hide_from_taskbar(const fs::path& home) {
  Settings settings = default_settings();
  settings.hide_dock_icon = true;
  ASSERT_TRUE(save_settings(settings, home / ".local/share/tovalmie/settings.json"));
}

// "Hide from the taskbar" is set. A window closed into the tray comes back, minimised and
// in the taskbar, when the tray host goes away.
TEST_F(DesktopTest, AWindowHiddenInTheTrayComesBackMinimisedWhenTheTrayGoes) {
  hide_from_taskbar(tmp / "home");
  testing::BusServices bus(session().bus);
  ASSERT_TRUE(bus.serve_watcher(true));
  TaskbarView taskbar(session().display);
  testing::ChildProcess program({kProgram}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "A system tray shows Tovalmie")) << program.output();
  EXPECT_TRUE(taskbar.wait([&] { return taskbar.mapped && taskbar.skip_taskbar && taskbar.skip_pager; }))
      << "the setting hides the window from the taskbar while the tray shows it";

  send_close_request(session().display);
  ASSERT_TRUE(taskbar.wait([&] { return !taskbar.mapped; })) << program.output();
  const auto closed = program.output().size();
  bus.stop_serving("org.kde.StatusNotifierWatcher");
  ASSERT_TRUE(wait_for_output(program, "No system tray is running", 20s, closed)) << program.output();
  EXPECT_TRUE(taskbar.wait([&] { return taskbar.in_taskbar() && taskbar.iconic; }))
      << "mapped " << taskbar.mapped << ", minimised " << taskbar.iconic << ", out of the taskbar "
      << taskbar.skip_taskbar << ", out of the pager " << taskbar.skip_pager;

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

// "Hide from the taskbar" is set and no tray host runs: the closed window goes down to the
// taskbar, never out of it; once a tray host comes, the setting applies.
TEST_F(DesktopTest, WithoutATrayHostTheWindowStaysInTheTaskbarWhateverTheSetting) {
  hide_from_taskbar(tmp / "home");
  testing::BusServices bus(session().bus);
  TaskbarView taskbar(session().display);
  testing::ChildProcess program({kProgram}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "No system tray is running")) << program.output();
  ASSERT_TRUE(taskbar.wait([&] { return taskbar.mapped; })) << program.output();

  send_close_request(session().display);
  EXPECT_TRUE(taskbar.wait([&] { return taskbar.iconic; })) << program.output();
  EXPECT_TRUE(taskbar.in_taskbar()) << "out of the taskbar " << taskbar.skip_taskbar << ", out of the pager "
                                    << taskbar.skip_pager;

  ASSERT_TRUE(bus.serve_watcher(true));
  ASSERT_TRUE(wait_for_output(program, "A system tray shows Tovalmie")) << program.output();
  EXPECT_TRUE(taskbar.wait([&] { return taskbar.skip_taskbar && taskbar.skip_pager; }));

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

// A user who chose the dark theme (in the settings; the page has not stored it yet): from
// the first frame the window shows on, through the page's start, until the page is ready,
// no frame is mostly light.
TEST_F(DesktopTest, ADarkThemeStartNeverShowsALightFrame) {
  Settings settings = default_settings();
  settings.theme = "dark";
  ASSERT_TRUE(save_settings(settings, tmp / "home" / ".local/share/tovalmie/settings.json"));
  const fs::path page = write_real_page("probe.js", std::string(kProbe) + R"(
watch(() => `theme ${document.documentElement.dataset.theme}`);
)");
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(session().display.c_str());
  ASSERT_NE(display, nullptr);
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  std::optional<Frame> first, lightest;
  // Until the page is ready, and a second of its frames after.
  std::optional<std::chrono::steady_clock::time_point> ready;
  const auto limit = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < limit && program.running() &&
         (!ready || std::chrono::steady_clock::now() < *ready + 1s)) {
    Frame frame = window_frame(display, find_window(display, "Tovalmie"));
    if (frame.light >= 0.0) {
      if (!first) first = frame;
      if (!lightest || frame.light > lightest->light) lightest = std::move(frame);
    }
    if (!ready && program.output().find("CHECK theme ") != std::string::npos) ready = std::chrono::steady_clock::now();
  }
  XCloseDisplay(display);
  ASSERT_TRUE(ready) << program.output();
  EXPECT_NE(program.output().find("CHECK theme dark"), std::string::npos) << program.output();
  ASSERT_TRUE(first);
  save_frame(*first, "desktop-dark-start-first-frame");
  save_frame(*lightest, "desktop-dark-start-lightest-frame");
  EXPECT_LT(first->light, 0.5) << "the first frame is light";
  EXPECT_LT(lightest->light, 0.5) << "a frame of the start is light: "
                                  << TOVALMIE_BINARY_DIR "/screenshots/desktop-dark-start-lightest-frame.png";

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

// Pop-up menus and other override-redirect windows shown on the display.
std::vector<Window> pop_ups(Display* display) {
  std::vector<Window> shown;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.override_redirect &&
          attributes.map_state == IsViewable)
        shown.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
  }
  return shown;
}

int shown_pop_ups(const std::string& display_name) {
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return -1;
  const int shown = static_cast<int>(pop_ups(display).size());
  XCloseDisplay(display);
  return shown;
}

// The log says what happened, once: the start's window restore is one line that reads the
// window as shown, and the tray's pop-up menu, asked for by a host without a menu of its
// own, opens without a warning.
TEST_F(DesktopTest, TheStartAndTheTrayPopUpLogNoWarningAndNoDoubleLine) {
  testing::BusServices bus(session().bus);
  ASSERT_TRUE(bus.serve_watcher(true));
  testing::ChildProcess program({kProgram}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_window(true)) << program.output();
  ASSERT_TRUE(testing::BusServices::wait_until([&] { return bus.item().has_value(); }, 20s)) << program.output();
  ASSERT_TRUE(wait_for_output(program, "A system tray shows Tovalmie")) << program.output();

  const int before = shown_pop_ups(session().display);
  std::string error;
  GVariant* menu = bus.call(*bus.item(), "org.kde.StatusNotifierItem", "ContextMenu",
                            g_variant_new("(ii)", 1300, 40), &error);
  ASSERT_NE(menu, nullptr) << error;
  g_variant_unref(menu);
  EXPECT_TRUE(testing::BusServices::wait_until([&] { return shown_pop_ups(session().display) > before; }, 20s))
      << "no menu opened";
  press("Escape");

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
  const std::string output = program.output();
  EXPECT_EQ(output.find("no trigger event"), std::string::npos) << output;
  const std::string restore = "Main window restore requested";
  const auto first = output.find(restore);
  ASSERT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find(restore, first + 1), std::string::npos) << "logged twice:\n" << output;
  EXPECT_EQ(output.compare(first, restore.size() + 40, restore + " (visible=Ok(true), minimized=Ok(false))"), 0)
      << output.substr(first, 100);
}

// The colour that fills most of a part of a frame (x and y from 0 to 1), and how much of
// that part it fills: a window just mapped, not drawn yet, shows what lay beneath it.
struct Fill {
  unsigned char r = 0, g = 0, b = 0;
  double share = 0.0;
  double luminance() const { return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0; }
  // Drawn (the screen beneath is black, or the page, never one even colour) and dark or
  // light as a theme's background is.
  bool dark(double least) const { return share >= least && (r | g | b) != 0 && luminance() < 0.35; }
  bool light(double least) const { return share >= least && luminance() > 0.7; }
};

Fill fill(const Frame& frame, double x0, double y0, double x1, double y1) {
  std::map<std::uint32_t, long> counts;
  long total = 0;
  for (int y = static_cast<int>(y0 * frame.height); y < static_cast<int>(y1 * frame.height); ++y) {
    for (int x = static_cast<int>(x0 * frame.width); x < static_cast<int>(x1 * frame.width); ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(frame.rgb.data()) + 3 * (y * frame.width + x);
      ++counts[(std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]];
      ++total;
    }
  }
  Fill most;
  if (total == 0) return most;
  const auto top = std::ranges::max_element(counts, {}, &std::pair<const std::uint32_t, long>::second);
  most.r = static_cast<unsigned char>(top->first >> 16);
  most.g = static_cast<unsigned char>(top->first >> 8);
  most.b = static_cast<unsigned char>(top->first);
  most.share = static_cast<double>(top->second) / static_cast<double>(total);
  return most;
}

// The frame of `window` once `drawn` holds of it (or the last one, past the limit), saved
// as build/screenshots/<name>.png.
template <typename Drawn>
Frame drawn_frame(Display* display, Window window, const std::string& name, Drawn drawn) {
  Frame frame;
  testing::BusServices::wait_until([&] { return frame = window_frame(display, window), drawn(frame); }, 30s);
  if (frame.light >= 0.0) save_frame(frame, name);
  return frame;
}

// GTK's own file chooser and the tray's pop-up menu follow the stored theme, and its
// changes while the program runs, whatever the desktop's: "Dark" on a light desktop,
// "Light" on a dark one, and "System" back to the desktop's. A dialog is read by the
// middle of its file list (an empty folder here), a menu by its background; the page
// keeps the theme chosen as the window follows it.
TEST_F(DesktopTest, GtkDialogsAndMenusFollowTheStoredTheme) {
  struct Dialog {
    const char* title;
    bool dark;
    const char* then;  // the theme the page chooses once it is closed
  };
  struct Run {
    const char* desktop;  // the desktop's GTK setting; none: GTK's own, light
    const char* stored;
    std::vector<Dialog> dialogs;
    bool menu_dark;
  };
  const Run runs[] = {
      {nullptr, "dark", {{"Dark check", true, "light"}, {"Light check", false, "dark"}}, true},
      {"gtk-application-prefer-dark-theme=true", "light",
       {{"Light check", false, "system"}, {"System check", true, "system"}}, true},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.stored);
    const fs::path home = tmp / run.stored / "home";
    fs::create_directories(home / ".local/share/tovalmie");
    fs::copy(tmp / "home", home, fs::copy_options::recursive | fs::copy_options::skip_existing);
    Settings settings = default_settings();
    settings.theme = run.stored;
    ASSERT_TRUE(save_settings(settings, home / ".local/share/tovalmie/settings.json"));
    if (run.desktop != nullptr) {
      fs::create_directories(home / ".config/gtk-3.0");
      ASSERT_TRUE(write_file(home / ".config/gtk-3.0/settings.ini",
                             std::string("[Settings]\n") + run.desktop + "\n"));
    }
    const fs::path empty = home / "empty";
    fs::create_directories(empty);
    std::string steps = "const empty = \"" + empty.string() + "\";\nconst steps = [";
    for (const Dialog& dialog : run.dialogs)
      steps += "[\"" + std::string(dialog.title) + "\", \"" + dialog.then + "\"], ";
    steps += "];\n";
    const fs::path page = write_real_page("probe.js", std::string(kProbe) + steps + R"(
import { invoke } from "/assets/bridge.js";
import { save_theme } from "/src/frame.js";
const ask = (title) => invoke("shell_open_dialog", { directory: true, title, defaultPath: empty, extensions: null });
const run = async () => {
  if (document.body.dataset.ready !== "true") return setTimeout(run, 100);
  say("started");
  for (const [title, then] of steps) {
    await ask(title);
    say(`page ${document.documentElement.dataset.theme} after ${title}`);
    await save_theme(then);
  }
  say("done");
};
run();
)");
    const fs::path run_page = tmp / (std::string("page-") + run.stored);  // the next run writes its own
    fs::rename(page, run_page);
    testing::BusServices bus(session().bus);
    ASSERT_TRUE(bus.serve_watcher(true));
    XSetErrorHandler(ignore_x_error);
    Display* display = XOpenDisplay(session().display.c_str());
    ASSERT_NE(display, nullptr);
    auto environment = env();
    for (auto& [name, value] : environment)
      if (name == "HOME") value = home.string();
    testing::ChildProcess program({kProgram, "--test-page=" + run_page.string()}, environment,
                                  tmp / (std::string(run.stored) + ".txt"));
    ASSERT_TRUE(wait_for_output(program, "CHECK started", 90s)) << program.output();

    const auto list = [](const Frame& frame) { return fill(frame, 0.4, 0.3, 0.8, 0.7); };
    for (const Dialog& step : run.dialogs) {
      Window dialog = 0;
      ASSERT_TRUE(
          testing::BusServices::wait_until([&] { return (dialog = find_window(display, step.title)) != 0; }, 30s))
          << step.title << "\n" << program.output();
      const std::string name = std::string("desktop-theme-") + run.stored + "-" + (step.dark ? "dark" : "light");
      const auto drawn = [&](const Frame& frame) {
        return step.dark ? list(frame).dark(0.97) : list(frame).light(0.97);
      };
      const Fill seen = list(drawn_frame(display, dialog, name, drawn));
      EXPECT_TRUE(step.dark ? seen.dark(0.97) : seen.light(0.97))
          << step.title << ": the file list is " << seen.share << " #" << std::hex
          << (seen.r << 16 | seen.g << 8 | seen.b) << ", see " TOVALMIE_BINARY_DIR "/screenshots/" << name << ".png";
      send_close_request(session().display, step.title);
      const std::string page_theme =
          std::string("CHECK page ") + (step.dark ? "dark" : "light") + " after " + step.title;
      EXPECT_TRUE(wait_for_output(program, page_theme, 30s)) << "not " << page_theme << "\n" << program.output();
    }
    ASSERT_TRUE(wait_for_output(program, "CHECK done")) << program.output();

    // GTK keeps small pop-ups of its own off screen: the menu is the one that comes, asked
    // for beside the window, over the black screen.
    ASSERT_TRUE(testing::BusServices::wait_until([&] { return bus.item().has_value(); }, 20s)) << program.output();
    const std::vector<Window> before = pop_ups(display);
    std::string error;
    GVariant* menu = bus.call(*bus.item(), "org.kde.StatusNotifierItem", "ContextMenu",
                              g_variant_new("(ii)", 1450, 10), &error);
    ASSERT_NE(menu, nullptr) << error;
    g_variant_unref(menu);
    Window shown = 0;
    ASSERT_TRUE(testing::BusServices::wait_until(
        [&] {
          for (const Window window : pop_ups(display))
            if (std::ranges::find(before, window) == before.end()) shown = window;
          return shown != 0;
        },
        20s))
        << "no menu opened";
    const auto background = [](const Frame& frame) { return fill(frame, 0.0, 0.0, 1.0, 1.0); };
    const auto drawn = [&](const Frame& frame) {
      return run.menu_dark ? background(frame).dark(0.5) : background(frame).light(0.5);
    };
    const std::string name = std::string("desktop-theme-") + run.stored + "-menu";
    const Fill seen = background(drawn_frame(display, shown, name, drawn));
    EXPECT_TRUE(run.menu_dark ? seen.dark(0.5) : seen.light(0.5))
        << "the tray menu is " << seen.share << " #" << std::hex << (seen.r << 16 | seen.g << 8 | seen.b);
    press("Escape");
    XCloseDisplay(display);

    ASSERT_EQ(activate("quit").exit_code, 0);
    EXPECT_EQ(program.wait(30s), 0) << program.output();
  }
}

// Under a window manager, a restore of the minimised window is carried out a moment
// after the request: the log's line says what the window is once it was, and comes once.
// There is no window manager here, so the test answers as one: it minimises the window
// by its state property, and takes the mark away when the program asks.
TEST_F(DesktopTest, ARestoreIsLoggedOnceTheWindowManagerCarriedItOut) {
  testing::ChildProcess program({kProgram}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_window(true)) << program.output();
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(session().display.c_str());
  ASSERT_NE(display, nullptr);
  const Window window = find_window(display, "Tovalmie");
  const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&hidden), 1);
  XSync(display, False);
  std::this_thread::sleep_for(500ms);  // the program reads the change (it says nothing of it)

  const auto from = program.output().size();
  ASSERT_EQ(activate("show").exit_code, 0);
  bool asked = false;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!asked && std::chrono::steady_clock::now() < limit) {
    while (!asked && XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      asked = event.type == ClientMessage && event.xclient.window == window && event.xclient.message_type == state &&
              event.xclient.data.l[0] == 0 && static_cast<Atom>(event.xclient.data.l[1]) == hidden;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(asked) << "the program did not ask to leave the minimised state";
  XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace, nullptr, 0);
  XSync(display, False);
  XCloseDisplay(display);

  const std::string restore = "Main window restore requested";
  ASSERT_TRUE(wait_for_output(program, restore, 30s, from)) << program.output();
  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
  const std::string output = program.output();
  const auto line = output.find(restore, from);
  EXPECT_EQ(output.compare(line, restore.size() + 40, restore + " (visible=Ok(true), minimized=Ok(false))"), 0)
      << output.substr(line, 100);
  EXPECT_EQ(output.find(restore, line + 1), std::string::npos) << "logged twice:\n" << output.substr(from);
}

}  // namespace
}  // namespace tovalmie
