// The desktop's services as the page in the real window uses them: the global shortcuts
// pressed on the X display, a new shortcut captured while the program holds the old
// ones, a notification that reaches the desktop's notification server, and where the
// file dialogs open.
#include "shell/bus_services.h"
#include "support/speech_models.h"
#include "shell/desktop_fixture.h"

#include <X11/XKBlib.h>

namespace tovalmie {
namespace {

// The record shortcut starts a recording, the highlight shortcut (Shift and a letter)
// marks a moment in it, and the record shortcut stops it; the window needs no focus.
TEST_F(DesktopTest, TheDefaultShortcutsRecordAndMarkAMoment) {
  auto sound = testing::SoundServer::start();
  ASSERT_TRUE(sound) << sound.error();
  const fs::path page = write_real_page(
      "probe.js", std::string(kProbe) + R"(watch(() => `recording ${ui.recording} marks ${ui.activeMeeting?.highlights?.length ?? 0}`);
)");

  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording false marks 0", 60s)) << program.output();
  press("ctrl+alt+r");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording true marks 0")) << program.output();
  const fs::path meetings = tmp / "home" / ".local/share/tovalmie/meetings";
  EXPECT_TRUE(fs::exists(meetings) && !fs::is_empty(meetings)) << "the recording has its folder";

  press("ctrl+alt+shift+h");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording true marks 1")) << program.output();
  screenshot("desktop-shortcut-marked");

  const auto stopped = program.output().size();
  press("ctrl+alt+r");
  EXPECT_TRUE(wait_for_output(program, "CHECK recording false", 30s, stopped)) << program.output();
  EXPECT_EQ(program.output().find("marks 3"), std::string::npos) << program.output();
  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

// Another program's grab of a key combination on the display, as a desktop's own
// shortcuts take keys; held until `release` or the end of this object.
// While it lives, a held key repeats after 30 ms, 50 times a second, on the display.
struct FastKeyRepeat {
  Display* display = nullptr;
  unsigned delay = 660, interval = 40;

  explicit FastKeyRepeat(const std::string& display_name) : display(XOpenDisplay(display_name.c_str())) {
    if (display == nullptr) return;
    XkbGetAutoRepeatRate(display, XkbUseCoreKbd, &delay, &interval);
    XAutoRepeatOn(display);
    XkbSetAutoRepeatRate(display, XkbUseCoreKbd, 30, 20);
    XSync(display, False);
  }
  ~FastKeyRepeat() {
    if (display == nullptr) return;
    XkbSetAutoRepeatRate(display, XkbUseCoreKbd, delay, interval);
    XCloseDisplay(display);
  }
  FastKeyRepeat(const FastKeyRepeat&) = delete;
  FastKeyRepeat& operator=(const FastKeyRepeat&) = delete;
};

struct KeyGrab {
  Display* display = nullptr;
  KeyCode code = 0;
  unsigned modifiers = 0;

  KeyGrab(const std::string& display_name, KeySym key, unsigned mods) : modifiers(mods) {
    display = XOpenDisplay(display_name.c_str());
    if (display != nullptr) code = XKeysymToKeycode(display, key);
  }
  ~KeyGrab() {
    if (display != nullptr) XCloseDisplay(display);
  }
  KeyGrab(const KeyGrab&) = delete;
  KeyGrab& operator=(const KeyGrab&) = delete;

  // True when the keys were free and are this client's now: X refuses a grab that another
  // client holds.
  bool take() {
    if (display == nullptr) return false;
    refused() = false;
    XErrorHandler previous = XSetErrorHandler(note_refusal);
    XGrabKey(display, code, modifiers, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    XSetErrorHandler(previous);
    return !refused();
  }
  void release() {
    XUngrabKey(display, code, modifiers, DefaultRootWindow(display));
    XSync(display, False);
  }

  static bool& refused() {
    static bool value = false;
    return value;
  }
  static int note_refusal(Display*, XErrorEvent* event) {
    if (event->error_code == BadAccess) refused() = true;
    return 0;
  }
};

// While Settings captures a new combination, the keys of the shortcuts the program holds
// reach the page: the record shortcut's keys are refused for the highlight key instead
// of starting a recording. The shortcuts take their keys again when the capture ends,
// is cancelled, or is cut short by a reload of the page.
TEST_F(DesktopTest, CapturingAShortcutTakesTheKeysBackFromTheProgram) {
  const fs::path page = write_real_page("probe.js", std::string(kProbe) + R"(
const { listen } = await import("/assets/bridge.js");
listen("shell-shortcut", ({ payload }) => say("pressed " + payload.accelerator));
const button = () => document.getElementById("highlight-shortcut-button");
const ready = () => new Promise((go) => { const wait = () => (document.body.dataset.ready === "true" ? go() : setTimeout(wait, 50)); wait(); });
await ready();
document.getElementById("open-settings-button").click();
document.querySelector("[data-settings-panel=general]").click();
if (sessionStorage.getItem("reloaded") === null) {
  // A capture still running when the page loads again.
  button().click();
  await new Promise((go) => setTimeout(go, 1000));
  sessionStorage.setItem("reloaded", "yes");
  location.reload();
} else {
  const box = button().getBoundingClientRect();
  say(`button ${Math.round(box.x + box.width / 2)} ${Math.round(box.y + box.height / 2)}`);
  watch(() => "copy " + document.getElementById("highlight-shortcut-copy").textContent);
}
)");

  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK copy Saves a timestamped marker while recording.", 90s)) << program.output();
  const std::string output = program.output();
  const auto at = output.find("CHECK button ");
  ASSERT_NE(at, std::string::npos) << output;
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(output.c_str() + at, "CHECK button %d %d", &x, &y), 2) << output;

  const auto pressed = [&](const std::string& accelerator, std::size_t from) {
    return wait_for_output(program, "CHECK pressed " + accelerator, 10s, from);
  };
  // After the reload the program holds both shortcuts again.
  press("ctrl+alt+shift+h");
  ASSERT_TRUE(pressed("CmdOrCtrl+Alt+Shift+H", 0)) << program.output();

  // The page asks the program to let go of the keys as the capture starts; they are let
  // go once another client can take them (and gives them back at once).
  KeyGrab record(session().display, XK_r, ControlMask | Mod1Mask);
  KeyGrab highlight(session().display, XK_h, ControlMask | Mod1Mask | ShiftMask);
  const auto free = [](KeyGrab& keys) {
    if (!keys.take()) return false;
    keys.release();
    return true;
  };
  const auto capture = [&](std::size_t from) {
    click(x, y);
    EXPECT_TRUE(wait_for_output(program, "CHECK copy Press the new combination now", 10s, from)) << program.output();
    EXPECT_TRUE(testing::BusServices::wait_until([&] { return free(record) && free(highlight); }, 20s))
        << "the program still holds its keys during the capture\n" << program.output();
  };
  capture(0);
  press("ctrl+alt+r");
  ASSERT_TRUE(wait_for_output(program, "CHECK copy Already used by the other Tovalmie shortcut. Try another · Esc cancels."))
      << program.output();
  screenshot("desktop-shortcut-capture");
  auto from = program.output().size();
  press("Escape");
  ASSERT_TRUE(wait_for_output(program, "CHECK copy Saves a timestamped marker while recording.", 10s, from))
      << program.output();
  from = program.output().size();
  press("ctrl+alt+shift+h");
  EXPECT_TRUE(pressed("CmdOrCtrl+Alt+Shift+H", from)) << "taken back after a cancelled capture\n" << program.output();

  capture(from);
  from = program.output().size();
  press("ctrl+shift+k");
  ASSERT_TRUE(wait_for_output(program, "CHECK copy Saves a timestamped marker while recording.", 10s, from))
      << program.output();
  from = program.output().size();
  press("ctrl+shift+k");
  EXPECT_TRUE(pressed("CmdOrCtrl+Shift+K", from)) << program.output();
  EXPECT_EQ(program.output().find("CHECK pressed CmdOrCtrl+Alt+R"), std::string::npos) << program.output();
  EXPECT_EQ(program.output().find("In use by another app"), std::string::npos) << program.output();

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(20s), 0) << program.output();
  auto settings = read_file(tmp / "home" / ".local/share/tovalmie/settings.json");
  ASSERT_TRUE(settings);
  EXPECT_NE(settings->find("\"highlight_shortcut\": \"CmdOrCtrl+Shift+K\""), std::string::npos) << *settings;
}

// A probe that opens Settings → General, says where `button` (a shortcut's button) is,
// and says each text of the highlight shortcut's row and each shortcut pressed.
std::string shortcut_settings_probe(const std::string& button) {
  return std::string(DesktopTest::kProbe) + R"(
const { listen } = await import("/assets/bridge.js");
listen("shell-shortcut", ({ payload }) => say("pressed " + payload.accelerator));
const ready = () => new Promise((go) => { const wait = () => (document.body.dataset.ready === "true" ? go() : setTimeout(wait, 50)); wait(); });
await ready();
document.getElementById("open-settings-button").click();
document.querySelector("[data-settings-panel=general]").click();
const box = document.getElementById(")" + button + R"(").getBoundingClientRect();
say(`button ${Math.round(box.x + box.width / 2)} ${Math.round(box.y + box.height / 2)}`);
watch(() => "copy " + document.getElementById("highlight-shortcut-copy").textContent);
)";
}

// Where the probe said the button is.
std::pair<int, int> button_at(const std::string& output) {
  int x = 0, y = 0;
  const auto at = output.find("CHECK button ");
  if (at != std::string::npos) std::sscanf(output.c_str() + at, "CHECK button %d %d", &x, &y);
  return {x, y};
}

constexpr const char* kHighlightCopy = "CHECK copy Saves a timestamped marker while recording.";

// Super held with Ctrl and K: the window reports Super only as a key of its own, never as
// a modifier of the K. The combination saved and taken is the one pressed, and Ctrl+K
// alone stays free for other programs.
TEST_F(DesktopTest, SuperIsCapturedAsPressedAndCtrlAloneStaysFree) {
  const fs::path page = write_real_page("probe.js", shortcut_settings_probe("highlight-shortcut-button"));
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, kHighlightCopy, 90s)) << program.output();
  const auto [x, y] = button_at(program.output());
  ASSERT_GT(x, 0) << program.output();

  click(x, y);
  ASSERT_TRUE(wait_for_output(program, "CHECK copy Press the new combination now")) << program.output();
  auto from = program.output().size();
  press("super+ctrl+k");
  ASSERT_TRUE(wait_for_output(program, kHighlightCopy, 10s, from)) << program.output();
  from = program.output().size();
  press("super+ctrl+k");
  EXPECT_TRUE(wait_for_output(program, "CHECK pressed CmdOrCtrl+Super+K", 10s, from)) << program.output();
  KeyGrab plain(session().display, XK_k, ControlMask);
  EXPECT_TRUE(plain.take()) << "Ctrl+K alone is left to other programs";

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(20s), 0) << program.output();
  auto settings = read_file(tmp / "home" / ".local/share/tovalmie/settings.json");
  ASSERT_TRUE(settings);
  EXPECT_NE(settings->find("\"highlight_shortcut\": \"CmdOrCtrl+Super+K\""), std::string::npos) << *settings;
}

// Another program takes the highlight shortcut's keys while Settings captures the record
// shortcut: when the capture ends Settings says the keys are in use, and once the other
// program lets go the shortcut works again, without a restart.
TEST_F(DesktopTest, AShortcutTakenDuringACaptureWorksAgainOnceFree) {
  const fs::path page = write_real_page("probe.js", shortcut_settings_probe("record-shortcut-button"));
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, kHighlightCopy, 90s)) << program.output();
  const auto [x, y] = button_at(program.output());
  ASSERT_GT(x, 0) << program.output();

  KeyGrab other(session().display, XK_h, ControlMask | Mod1Mask | ShiftMask);
  EXPECT_FALSE(other.take()) << "the program holds the highlight shortcut";
  click(x, y);
  // The capture lets the program's keys go, and the other program takes them.
  ASSERT_TRUE(testing::BusServices::wait_until([&] { return other.take(); }, 20s)) << program.output();
  auto from = program.output().size();
  press("Escape");
  ASSERT_TRUE(wait_for_output(program,
                              "CHECK copy In use by another app — click the shortcut to pick a different one.", 10s,
                              from))
      << program.output();
  screenshot("desktop-shortcut-lost");

  from = program.output().size();
  other.release();
  ASSERT_TRUE(wait_for_output(program, kHighlightCopy, 20s, from)) << program.output();
  from = program.output().size();
  press("ctrl+alt+shift+h");
  EXPECT_TRUE(wait_for_output(program, "CHECK pressed CmdOrCtrl+Alt+Shift+H", 10s, from)) << program.output();
  EXPECT_FALSE(other.take()) << "the program holds the highlight shortcut again";

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(20s), 0) << program.output();
}

// Keys another program holds when Tovalmie starts: Settings says they are in use, and once
// the other program lets go the shortcut works, without a restart. A program that holds
// only the Num Lock variant of a combination holds it too (the shortcut takes every lock
// variant): the keys wait for it to let go, and no failed grab is logged meanwhile.
TEST_F(DesktopTest, ShortcutsHeldElsewhereAtTheStartWorkOnceFree) {
  KeyGrab highlight(session().display, XK_h, ControlMask | Mod1Mask | ShiftMask);
  ASSERT_TRUE(highlight.take());
  KeyGrab record_num_lock(session().display, XK_r, ControlMask | Mod1Mask | Mod2Mask);
  ASSERT_TRUE(record_num_lock.take());
  const fs::path page = write_real_page("probe.js", std::string(kProbe) + R"(
const { listen } = await import("/assets/bridge.js");
listen("shell-shortcut", ({ payload }) => say("pressed " + payload.accelerator));
watch(() => "record " + document.getElementById("record-shortcut-copy").textContent);
watch(() => "highlight " + document.getElementById("highlight-shortcut-copy").textContent);
)");
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  const std::string in_use = "In use by another app — click the shortcut to pick a different one.";
  ASSERT_TRUE(wait_for_output(program, "CHECK record " + in_use, 90s)) << program.output();
  ASSERT_TRUE(wait_for_output(program, "CHECK highlight " + in_use)) << program.output();
  std::this_thread::sleep_for(3s);  // the keys are tried again meanwhile

  auto from = program.output().size();
  highlight.release();
  ASSERT_TRUE(wait_for_output(program, "CHECK highlight Saves a timestamped marker while recording.", 20s, from))
      << program.output();
  from = program.output().size();
  press("ctrl+alt+shift+h");
  EXPECT_TRUE(wait_for_output(program, "CHECK pressed CmdOrCtrl+Alt+Shift+H", 10s, from)) << program.output();
  EXPECT_FALSE(highlight.take()) << "the program holds the highlight shortcut";

  from = program.output().size();
  record_num_lock.release();
  ASSERT_TRUE(wait_for_output(program, "CHECK record Toggles the recorder from any app.", 20s, from))
      << program.output();
  KeyGrab record(session().display, XK_r, ControlMask | Mod1Mask);
  EXPECT_FALSE(record.take()) << "the program holds the record shortcut";
  EXPECT_FALSE(record_num_lock.take()) << "with its Num Lock variant";

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(20s), 0) << program.output();
  EXPECT_EQ(program.output().find("failed!"), std::string::npos) << program.output();
}

// "Highlight saved" from the highlight shortcut: no notification while the window has
// the focus, though the shortcut's keyboard grab takes the focus from it while the keys
// are down; one while another program's window has the focus. Keys held down repeat
// their press; a held combination marks one moment.
TEST_F(DesktopTest, AMarkNotifiesOnlyWhileAnotherWindowHasTheFocus) {
  testing::BusServices bus(session().bus);
  ASSERT_TRUE(bus.connected());
  ASSERT_TRUE(bus.serve_notifications());
  auto sound = testing::SoundServer::start();
  ASSERT_TRUE(sound) << sound.error();
  const fs::path page = write_real_page(
      "probe.js", std::string(kProbe) + R"(watch(() => `recording ${ui.recording} marks ${ui.activeMeeting?.highlights?.length ?? 0}`);
)");
  const auto saved = [&] {
    int count = 0;
    for (const auto& note : bus.notifications()) count += note.title == "Highlight saved" ? 1 : 0;
    return count;
  };

  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording false marks 0", 60s)) << program.output();
  press("ctrl+alt+r");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording true marks 0")) << program.output();
  // Held down until the moment is marked, as a hand holds them: the grab lasts as long.
  const auto keys = [](const char* direction) {
    testing::ScopedEnv display("DISPLAY", session().display);
    const auto sent = testing::run_tool({"xdotool", direction, "ctrl+alt+shift+h"});
    EXPECT_EQ(sent.exit_code, 0) << sent.errors;
  };
  const FastKeyRepeat repeat(session().display);
  ASSERT_NE(repeat.display, nullptr);
  keys("keydown");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording true marks 1")) << program.output();
  // Held well past the repeat's delay: the keyboard repeats the press meanwhile.
  std::this_thread::sleep_for(300ms);
  keys("keyup");
  EXPECT_TRUE(wait_for_output(program, "The notification \"Highlight saved\" was not shown: the window has the focus"))
      << program.output();
  EXPECT_EQ(saved(), 0) << program.output();
  {
    OtherWindow other(session().display);
    press("ctrl+alt+shift+h");
    ASSERT_TRUE(wait_for_output(program, "CHECK recording true marks 2")) << program.output();
    EXPECT_TRUE(testing::BusServices::wait_until([&] { return saved() > 0; }, 20s)) << program.output();
  }
  EXPECT_EQ(saved(), 1) << program.output();

  const auto stopped = program.output().size();
  press("ctrl+alt+r");
  EXPECT_TRUE(wait_for_output(program, "CHECK recording false", 30s, stopped)) << program.output();
  EXPECT_EQ(program.output().find("marks 3"), std::string::npos) << program.output();
  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

// A meeting recorded while the user works in another program: when its transcript is
// ready, the desktop's notification server (the test's own) shows "Transcript ready"
// with the meeting's title.
TEST_F(DesktopTest, ATranscriptReadyNotificationReachesTheDesktop) {
  testing::BusServices bus(session().bus);
  ASSERT_TRUE(bus.connected());
  ASSERT_TRUE(bus.serve_notifications());
  auto sound = testing::SoundServer::start();
  ASSERT_TRUE(sound) << sound.error();
  testing::place_level_model(tmp / "home" / ".local/share/palvork/models/parakeet-v3-int8");
  const fs::path page = write_real_page(
      "probe.js", std::string(kProbe) + R"(watch(() => `recording ${ui.recording} focus ${document.hasFocus()}`);
watch(() => `title ${ui.activeMeeting?.title ?? ""}`);
)");

  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording false", 60s)) << program.output();
  OtherWindow other(session().display);
  ASSERT_TRUE(wait_for_output(program, "CHECK recording false focus false")) << program.output();

  press("ctrl+alt+r");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording true focus false")) << program.output();
  // Speech-level blocks of the test model into the microphone.
  const std::uint32_t rate = testing::kTestMicRate;
  std::vector<float> voice;
  for (std::uint32_t i = 0; i < 3 * rate; ++i)
    voice.insert(voice.end(), testing::kTestMicChannels, i >= rate / 2 && i < rate * 3 / 2 ? testing::kHello : testing::kSilence);
  ASSERT_TRUE((*sound)->play(testing::kMicFeedSink, voice, rate, testing::kTestMicChannels));
  press("ctrl+alt+r");

  ASSERT_TRUE(testing::BusServices::wait_until(
      [&] {
        for (const auto& note : bus.notifications())
          if (note.title == "Transcript ready") return true;
        return false;
      },
      120s))
      << program.output();
  const std::string output = program.output();
  const auto at = output.find("CHECK title Meeting");
  ASSERT_NE(at, std::string::npos) << output;
  const std::string title = output.substr(at + 12, output.find('\n', at) - at - 12);
  for (const auto& note : bus.notifications()) {
    if (note.title != "Transcript ready") continue;
    EXPECT_EQ(note.body, title);
    EXPECT_EQ(note.app, "Tovalmie");
  }
  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

// The import dialog, answered by the desktop portal's file chooser (the test's own):
// it opens at home while there is no Documents folder, then in Documents, then where
// the last chosen file lay; never in the folder the program was started from.
TEST_F(DesktopTest, FileDialogsOpenInTheLastFolderUsedElseDocumentsElseHome) {
  testing::BusServices bus(session().bus);
  ASSERT_TRUE(bus.connected());
  ASSERT_TRUE(bus.serve_file_chooser());
  const fs::path home = tmp / "home";
  fs::create_directories(home / ".config");
  ASSERT_TRUE(write_file(home / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"));
  const fs::path talks = tmp / "talks";
  fs::create_directories(talks);
  ASSERT_TRUE(write_file(talks / "talk.wav", "not audio"));
  const fs::path page = write_real_page("probe.js", std::string(kProbe) + R"(
watch(() => {
  const box = document.getElementById("import-audio-button").getBoundingClientRect();
  return `import ${Math.round(box.x + box.width / 2)} ${Math.round(box.y + box.height / 2)}`;
});
watch(() => "error " + document.getElementById("toast-error-message").textContent);
)");
  auto environment = env();
  environment.emplace_back("GTK_USE_PORTAL", "1");
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, environment, tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK import ", 60s)) << program.output();
  const std::string output = program.output();
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(output.c_str() + output.find("CHECK import "), "CHECK import %d %d", &x, &y), 2) << output;

  // A chosen file is imported, and this one is no audio: the next click opens a dialog
  // once the page has said so. A cancelled dialog shows nothing in the page; the window
  // takes clicks again once the shell has its answer, within a moment.
  const auto import_failed = [&](std::size_t from) {
    const std::string said = program.output().substr(from);
    for (auto at = said.find("CHECK error "); at != std::string::npos; at = said.find("CHECK error ", at + 1))
      if (at + 12 < said.size() && said[at + 12] != '\n') return true;
    return false;
  };
  const auto open_dialog = [&](std::optional<std::string> answer) -> std::string {
    const std::size_t before = bus.dialogs().size();
    const std::size_t from = program.output().size();
    const bool chosen = answer.has_value();
    bus.answer_dialog(std::move(answer));
    click(x, y);
    if (!testing::BusServices::wait_until([&] { return bus.dialogs().size() > before; }, 20s)) return "(no dialog)";
    if (chosen) EXPECT_TRUE(testing::BusServices::wait_until([&] { return import_failed(from); }, 30s)) << program.output();
    else std::this_thread::sleep_for(1s);
    return bus.dialogs().back().folder;
  };
  EXPECT_EQ(open_dialog(std::nullopt), home.string()) << program.output();
  fs::create_directories(home / "Papers");
  EXPECT_EQ(open_dialog((talks / "talk.wav").string()), (home / "Papers").string());
  EXPECT_EQ(open_dialog(std::nullopt), talks.string());
  ASSERT_EQ(bus.dialogs().size(), 3u);
  EXPECT_EQ(bus.dialogs().back().method, "OpenFile");
  EXPECT_EQ(bus.dialogs().back().filters, std::vector<std::string>{"Audio"});

  const auto quit = activate("quit");
  ASSERT_EQ(quit.exit_code, 0) << quit.errors << "\n" << program.output();
  EXPECT_EQ(program.wait(20s), 0) << program.output();
}

}  // namespace
}  // namespace tovalmie
