// The desktop program as a user meets it, on a private X display and session bus: the
// window, the page in it, its storage, audio and policy, the tray's actions, closing,
// a second launch, "Quit", the library it shares with no one, and no proxy between the
// page and its core.
#include "support/silent_server.h"

#include "shell/bus_services.h"
#include "shell/desktop_fixture.h"
#include "support/meeting_rows.h"

namespace tovalmie {
namespace {

// A page of our own in place of the built-in one: the page's bridge module and a
// script that reports to the console (which the test build copies to the output).
fs::path write_fixture_page(const fs::path& tmp, const fs::path& audio) {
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

TEST_F(DesktopTest, WindowPageTrayCloseSecondLaunchAndQuit) {
  // A desktop with a tray: closing hides the window.
  testing::BusServices bus(session().bus);
  ASSERT_TRUE(bus.connected());
  ASSERT_TRUE(bus.serve_watcher(true));
  const fs::path audio = tmp / "home" / ".local/share/tovalmie/meetings/m1/meeting.wav";
  fs::create_directories(audio.parent_path());
  testing::sine_wav(audio, 16000, 4.0);
  const fs::path page = write_fixture_page(tmp.path(), audio);

  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "first.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK listening")) << program.output();
  ASSERT_TRUE(wait_for_output(program, "CHECK audio seeked")) << program.output();
  const std::string output = program.output();
  for (const char* expected : {"CHECK module ran", "CHECK inline blocked", "CHECK style 123px", "CHECK sheet 77px", "CHECK stored null",
                               "CHECK secure true", "CHECK settings parakeet", "CHECK window.open refused",
                               "CHECK audio duration 4", "CHECK audio seeked 2.5"})
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;

  // Centred at its size, and no smaller than its minimum; named after the desktop entry,
  // so the desktop shows the entry's name and icon for it.
  ASSERT_TRUE(wait_for_window(true));
  const WindowFacts facts = window_facts(session().display);
  EXPECT_EQ(facts.wm_class, "app.tovalmie.desktop app.tovalmie.desktop");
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
  ASSERT_TRUE(wait_for_output(program, "A system tray shows Tovalmie")) << program.output();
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
  ASSERT_TRUE(wait_for_output(program, "CHECK done", 90s)) << program.output();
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

// The meeting player as the window draws it, in the light and the dark theme. The web
// view draws its controls as a translucent tint over the element: on the light card they
// came out grey and pale, as if disabled. Each theme's screenshot is kept for people to
// look at; the player's box must read dark with light controls in both.
TEST_F(DesktopTest, TheMeetingPlayerLooksActiveInBothThemes) {
  const fs::path data = tmp / "home" / ".local/share/tovalmie";
  const fs::path folder = data / "meetings" / "2026-12-10 0900 m1";
  fs::create_directories(folder);
  testing::sine_wav(folder / "meeting.wav", 16000, 20.0);
  testing::sine_wav(folder / "microphone.wav", 16000, 20.0);
  testing::sine_wav(folder / "system-audio.wav", 16000, 20.0);
  {
    auto library = open_meeting_library(data);
    ASSERT_TRUE(library) << library.error();
    Meeting meeting = testing::sample_meeting("m1", "2026-12-10T09:00:00Z");
    meeting.duration_seconds = 20.0;
    meeting.microphone_path = (folder / "microphone.wav").string();
    meeting.system_audio_path = (folder / "system-audio.wav").string();
    meeting.mixed_audio_path = (folder / "meeting.wav").string();
    meeting.transcript = "We agreed to ship on Friday. Ana owns the budget.";
    meeting.transcription_model = "parakeet-tdt-0.6b-v3";
    meeting.highlights = {4.0};
    testing::insert_meeting(library->db, meeting);
    testing::insert_segment(library->db, "m1", {0.0, 5.0, "We agreed to ship on Friday.", "Ana"});
    testing::insert_segment(library->db, "m1", {5.0, 10.0, "Ana owns the budget.", "Ben"});
  }
  // A returning user opens the meeting; the probe reports the player's box once it has
  // the recording's length.
  const fs::path page = write_real_page("player.js", std::string(kProbe) + R"(const audio = () => document.getElementById("meeting-audio");
const report = () => {
  if (!(audio().duration > 0)) return setTimeout(report, 100);
  const box = audio().getBoundingClientRect();
  say(`player ${document.documentElement.dataset.theme} ${Math.round(box.left)} ${Math.round(box.top)} ${Math.round(box.width)} ${Math.round(box.height)} end`);
};
const wait = () => {
  if (document.body.dataset.ready !== "true") return setTimeout(wait, 100);
  say(`ready ${document.documentElement.dataset.theme}`);
  document.getElementById("nav-meetings").click();
  report();
};
wait();
)");
  const fs::path settings = data / "settings.json";
  for (const std::string theme : {"light", "dark"}) {
    if (theme == "dark") {
      auto text = read_file(settings);
      ASSERT_TRUE(text);
      const auto at = text->find("\"theme\": \"system\"");
      ASSERT_NE(at, std::string::npos) << *text;
      text->replace(at, std::string("\"theme\": \"system\"").size(), "\"theme\": \"dark\"");
      ASSERT_TRUE(write_file(settings, *text));
    }
    testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / (theme + ".txt"));
    // Each step waits for its own sign (a loaded machine starts the view and its media
    // pipeline slowly); the limits only end a run that is stuck.
    ASSERT_TRUE(wait_for_output(program, "CHECK ready " + theme, 180s)) << program.output();
    ASSERT_TRUE(wait_for_output(program, "CHECK player " + theme, 120s)) << program.output();
    ASSERT_TRUE(wait_for_output(program, " end")) << program.output();
    const std::string output = program.output();
    std::istringstream report(output.substr(output.find("CHECK player " + theme) + 13 + theme.size()));
    int left = 0, top = 0, width = 0, height = 0;
    report >> left >> top >> width >> height;
    ASSERT_GT(width, 200) << output;
    const fs::path shot = fs::path(TOVALMIE_BINARY_DIR "/screenshots") / ("desktop-player-" + theme + ".png");

    // Inside the player's box (a few pixels in from its round ends), on the display.
    const WindowFacts window = window_facts(session().display);
    const std::string box = std::to_string(width - 40) + "x" + std::to_string(height - 12) + "+" +
                            std::to_string(window.x + left + 20) + "+" + std::to_string(window.y + top + 6);
    // The mean grey of the box, after `steps` (ImageMagick options) when given.
    const auto mean_grey = [&](std::vector<std::string> steps) {
      std::vector<std::string> args{"convert", shot.string(), "-crop", box, "+repage", "-colorspace", "Gray"};
      args.insert(args.end(), steps.begin(), steps.end());
      args.insert(args.end(), {"-format", "%[fx:mean]", "info:"});
      const auto result = testing::run_tool(args);
      EXPECT_EQ(result.exit_code, 0) << result.errors;
      return result.output.empty() ? -1.0 : std::stod(result.output);
    };
    // Mostly dark (the disabled look was a mid grey of about 0.53), with light controls. A
    // busy machine may paint the controls a moment after the player knows its length.
    double mean = -1.0, light = -1.0;
    for (int attempt = 0; attempt < 40; ++attempt) {
      screenshot("desktop-player-" + theme);
      mean = mean_grey({});
      light = mean_grey({"-threshold", "70%"});
      if (mean >= 0.0 && mean < 0.3 && light > 0.01) break;
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_GE(mean, 0.0) << theme;
    EXPECT_LT(mean, 0.3) << theme << ": the player's box averages " << mean;
    EXPECT_GT(light, 0.01) << theme << ": no light controls in the player";
    ASSERT_EQ(activate("quit").exit_code, 0);
    EXPECT_EQ(program.wait(20s), 0) << program.output();
  }
}

// The first Play of a meeting that has stood open a while, from the stage's player (a
// real click) and from a turn's time: the player's time moves at once, not after as long
// as the meeting stood open (the sound server's clock ran on while the stream was held).
TEST_F(DesktopTest, TheFirstPlayOfAMeetingLeftOpenSoundsAtOnce) {
  auto sound = testing::SoundServer::start();
  ASSERT_TRUE(sound) << sound.error();
  const fs::path data = tmp / "home" / ".local/share/tovalmie";
  {
    auto library = open_meeting_library(data);
    ASSERT_TRUE(library) << library.error();
    for (const std::string id : {"m1", "m2"}) {
      const fs::path folder = data / "meetings" / ("2026-12-10 0900 " + id);
      fs::create_directories(folder);
      testing::sine_wav(folder / "meeting.wav", 16000, 30.0);
      Meeting meeting = testing::sample_meeting(id, id == "m1" ? "2026-12-10T10:00:00Z" : "2026-12-10T09:00:00Z");
      meeting.duration_seconds = 30.0;
      meeting.mixed_audio_path = (folder / "meeting.wav").string();
      meeting.transcript = "We agreed to ship on Friday. Ana owns the budget.";
      testing::insert_meeting(library->db, meeting);
      testing::insert_segment(library->db, id, {0.0, 10.0, "We agreed to ship on Friday.", "Ana"});
      testing::insert_segment(library->db, id, {10.0, 20.0, "Ana owns the budget.", "Ben"});
    }
  }
  // Each meeting stands open and paused for six seconds once its player knows the
  // recording's length; then Play, and the probe says how long the player's time took to
  // move from where it was.
  const fs::path page = write_real_page("player.js", std::string(kProbe) + R"(const audio = document.getElementById("meeting-audio");
const until = (test) => new Promise((go) => { const look = () => (test() ? go() : setTimeout(look, 20)); look(); });
const rested = () => until(() => audio.duration > 0).then(() => new Promise((go) => setTimeout(go, 6000)));
const moved = (from) => new Promise((go) => audio.addEventListener("play", () => {
  const played = performance.now();
  until(() => audio.currentTime > from + 0.1).then(() => go(Math.round(performance.now() - played)));
}, { once: true }));
await until(() => document.body.dataset.ready === "true");
document.getElementById("nav-meetings").click();
await rested();
const box = audio.getBoundingClientRect();
const stage = moved(0);
// The play button is the second of the player's controls, after "back 15 seconds".
say(`play the stage ${Math.round(box.left + 55)} ${Math.round(box.top + box.height / 2)}`);
say(`stage moved after ${await stage} ms`);
audio.pause();
document.querySelector('#meeting-list [data-meeting-id="m2"]').click();
await until(() => audio.getAttribute("src")?.includes("m2"));
await rested();
const turn = moved(10);
document.querySelector('#transcript-body .speaker-turn[data-index="1"] .turn-time').click();
say(`turn moved after ${await turn} ms`);
audio.pause();
say("played");
)");
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK play the stage ", 180s)) << program.output();
  int x = 0, y = 0;
  {
    const std::string output = program.output();
    std::istringstream at(output.substr(output.find("CHECK play the stage ") + 21));
    at >> x >> y;
  }
  // The player's own play button, at its start.
  click(x, y);
  ASSERT_TRUE(wait_for_output(program, "CHECK played", 120s)) << program.output();
  const std::string output = program.output();
  for (const std::string what : {"stage", "turn"}) {
    const auto at = output.find("CHECK " + what + " moved after ");
    ASSERT_NE(at, std::string::npos) << output;
    const int waited = std::atoi(output.c_str() + at + what.size() + 19);
    EXPECT_LT(waited, 2000) << what << ": the first play was silent for " << waited << " ms";
  }
  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(20s), 0) << program.output();
}

// A proxy in the environment, as company machines set it, and none excepting 127.0.0.1:
// the page reaches its own core (its settings, the version, a meeting's audio) and the
// proxy (a port of the test's that never answers) hears nothing of it, neither the
// bridge's key nor anything else.
TEST_F(DesktopTest, TheWindowUsesNoProxyFromTheEnvironment) {
  auto sound = testing::SoundServer::start();
  ASSERT_TRUE(sound) << sound.error();
  testing::SilentServer proxy;
  ASSERT_GT(proxy.port(), 0);
  const fs::path audio = tmp / "home" / ".local/share/tovalmie/meetings/m1/meeting.wav";
  fs::create_directories(audio.parent_path());
  testing::sine_wav(audio, 16000, 4.0);
  const fs::path page = write_real_page("probe.js", std::string(kProbe) + R"(
import { convertFileSrc } from "/assets/bridge.js";
const error = () => document.getElementById("toast-error-message").textContent;
watch(() => `core ${ui.settings ? ui.settings.model : "none"} ${ui.appVersion ?? "none"} error "${error()}"`);
const audio = new Audio(convertFileSrc(")" + audio.string() + R"("));
audio.addEventListener("loadedmetadata", () => say("audio duration " + Math.round(audio.duration)));
audio.addEventListener("error", () => say("audio error " + (audio.error && audio.error.code)));
audio.load();
)");
  auto environment = env();
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    environment.emplace_back(name, address);
  for (const char* name : {"no_proxy", "NO_PROXY"}) environment.emplace_back(name, std::nullopt);
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, environment, tmp / "out.txt");
  const bool answered = wait_for_output(program, "CHECK core ", 90s) && wait_for_output(program, "CHECK audio ");
  for (const auto& bytes : proxy.take_connections()) ADD_FAILURE() << "the proxy was sent: " << bytes;
  ASSERT_TRUE(answered) << program.output();
  const std::string output = program.output();
  EXPECT_NE(output.find("CHECK core parakeet-tdt-0.6b-v3 " + std::string(kAppVersion) + " error \"\""),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("CHECK audio duration 4"), std::string::npos) << output;
  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(20s), 0) << program.output();
  for (const auto& bytes : proxy.take_connections()) ADD_FAILURE() << "the proxy was sent: " << bytes;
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
  const fs::path page = write_fixture_page(tmp.path(), audio);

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
