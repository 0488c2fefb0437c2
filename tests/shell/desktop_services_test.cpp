// The desktop's services as the page in the real window uses them: the global shortcuts
// pressed on the X display, a new shortcut captured while the program holds the old
// ones, a notification that reaches the desktop's notification server, and where the
// file dialogs open.
#include "shell/bus_services.h"
#include "support/speech_models.h"
#include "shell/desktop_fixture.h"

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
  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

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

  // The page asks the program to let go of the keys as the capture starts.
  const auto capture = [&](std::size_t from) {
    click(x, y);
    EXPECT_TRUE(wait_for_output(program, "CHECK copy Press the new combination now", 10s, from)) << program.output();
    std::this_thread::sleep_for(500ms);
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
)");
  auto environment = env();
  environment.emplace_back("GTK_USE_PORTAL", "1");
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, environment, tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK import ", 60s)) << program.output();
  const std::string output = program.output();
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(output.c_str() + output.find("CHECK import "), "CHECK import %d %d", &x, &y), 2) << output;

  const auto open_dialog = [&](std::optional<std::string> answer) -> std::string {
    const std::size_t before = bus.dialogs().size();
    bus.answer_dialog(std::move(answer));
    click(x, y);
    if (!testing::BusServices::wait_until([&] { return bus.dialogs().size() > before; }, 20s)) return "(no dialog)";
    std::this_thread::sleep_for(1s);  // the answer, and what the page does with it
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
