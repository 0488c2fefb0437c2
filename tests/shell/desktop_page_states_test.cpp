// The page in the real window (WebKitGTK), with the same checks the Chromium scenarios
// run: where the keyboard focus lands after each action, with the keys pressed on the
// display; and the colours the engine would otherwise choose itself in both themes:
// placeholders at 4.5:1, measured in the window's pixels (the engine's computed style
// answers the field's text colour, not the placeholder's), and checkboxes whose two states
// differ, read from the computed styles.
#include <array>
#include <cmath>
#include <map>

#include "support/meeting_rows.h"
#include "support/speech_models.h"
#include "util/json.h"
#include "shell/desktop_fixture.h"

namespace tovalmie {
namespace {

// A file of the browser tests, served beside the page so the probe can load it.
void serve_test_file(const fs::path& page, const std::string& name) {
  auto text = read_file(fs::path(TOVALMIE_SOURCE_DIR "/tests/browser") / name);
  ASSERT_TRUE(text) << name;
  ASSERT_TRUE(write_file(page / name, *text));
}

// The contrast of what is drawn in a box of the window's frame: the box's commonest colour
// is its ground, the pixel that differs most from it the ink (a glyph's fully covered
// pixel); WCAG's ratio of the two, or 0 for a box outside the frame.
double drawn_contrast(const Frame& frame, int x, int y, int width, int height) {
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > frame.width || y + height > frame.height) return 0;
  const auto pixel = [&](int px, int py) {
    const auto at = static_cast<std::size_t>(py * frame.width + px) * 3;
    return std::array<unsigned char, 3>{static_cast<unsigned char>(frame.rgb[at]),
                                        static_cast<unsigned char>(frame.rgb[at + 1]),
                                        static_cast<unsigned char>(frame.rgb[at + 2])};
  };
  const auto luminance = [](const std::array<unsigned char, 3>& rgb) {
    double out = 0;
    const double weights[] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; ++i) {
      const double c = rgb[i] / 255.0;
      out += weights[i] * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return out;
  };
  std::map<std::array<unsigned char, 3>, int> counts;
  for (int py = y; py < y + height; ++py)
    for (int px = x; px < x + width; ++px) ++counts[pixel(px, py)];
  const auto ground = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; })->first;
  const double base = luminance(ground);
  double best = 1;
  for (const auto& [colour, count] : counts) {
    const double other = luminance(colour);
    best = std::max(best, (std::max(base, other) + 0.05) / (std::min(base, other) + 0.05));
  }
  return best;
}

// The window's frame once the view has drawn what the page just changed: two readings alike.
Frame settled_frame() {
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(session().display.c_str());
  if (display == nullptr) return {};
  Frame frame = window_frame(display);
  for (int reading = 0; reading < 40; ++reading) {
    std::this_thread::sleep_for(50ms);
    Frame again = window_frame(display);
    const bool same = again.rgb == frame.rgb;
    frame = std::move(again);
    if (same) break;
  }
  XCloseDisplay(display);
  return frame;
}

// The rest of the output's line that starts with `head`, at or after `from`.
std::string line_after(const std::string& output, const std::string& head, std::size_t from = 0) {
  const auto at = output.find(head, from);
  if (at == std::string::npos) return "";
  const auto start = at + head.size();
  return output.substr(start, output.find('\n', start) - start);
}

TEST_F(DesktopTest, AfterEachActionTheFocusLandsWhereAKeyboardUserExpects) {
  auto sound = testing::SoundServer::start();
  ASSERT_TRUE(sound) << sound.error();
  testing::place_level_model(tmp / "home" / ".local/share/palvork/models/parakeet-v3-int8");
  const fs::path page = write_real_page("probe.js", std::string(kProbe) + R"(
await import("/focus_steps.js");
await new Promise((go) => { const wait = () => (document.body.dataset.ready === "true" ? go() : setTimeout(wait, 50)); wait(); });
const clicked = new Promise((go) => addEventListener("click", () => setTimeout(go, 0), { once: true }));
const heading = document.getElementById("home-title").getBoundingClientRect();
say(`ready for keys ${Math.round(heading.x + 20)} ${Math.round(heading.y + heading.height / 2)}`);
await clicked;
addEventListener("keydown", (event) => say(`key ${event.key} on ${window.__focus_steps.where()}`), true);
await window.__focus_steps.drive(say);
)");
  serve_test_file(page, "focus_steps.js");

  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK ready for keys ", 180s)) << program.output();
  // The window gets the keyboard; a click on Home's heading gives the page the keys and
  // starts the steps.
  ASSERT_NO_FATAL_FAILURE(focus_window());
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(line_after(program.output(), "CHECK ready for keys ").c_str(), "%d %d", &x, &y), 2);
  click(x, y);

  // Each step: the probe asks for its key, the display presses it, the probe says where
  // the focus landed. A step may wait on a transcription, so the limits are wide.
  std::vector<std::string> landed;
  for (int index = 0; index < 50; ++index) {
    const std::string press_head = "CHECK press " + std::to_string(index) + " ";
    wait_for_any(program, {press_head, "CHECK focus steps done"}, 300s);
    std::string key = line_after(program.output(), press_head);
    if (key.empty()) break;
    // " voice": the step needs speech in the recording, played into the microphone first.
    if (key.ends_with(" voice")) {
      key.resize(key.size() - 6);
      const std::uint32_t rate = testing::kTestMicRate;
      std::vector<float> voice;
      for (std::uint32_t i = 0; i < 3 * rate; ++i)
        voice.insert(voice.end(), testing::kTestMicChannels,
                     i >= rate / 2 && i < rate * 3 / 2 ? testing::kHello : testing::kSilence);
      ASSERT_TRUE((*sound)->play(testing::kMicFeedSink, voice, rate, testing::kTestMicChannels));
    }
    press(key == "Enter" ? "Return" : key);
    const std::string landed_head = "CHECK landed " + std::to_string(index) + " ";
    ASSERT_TRUE(wait_for_output(program, landed_head, 300s)) << program.output();
    landed.push_back(line_after(program.output(), landed_head));
  }
  ASSERT_NE(program.output().find("CHECK focus steps done"), std::string::npos) << program.output();
  ASSERT_GE(landed.size(), 9u) << program.output();
  for (const std::string& step : landed) EXPECT_TRUE(step.ends_with(": as expected")) << step;
  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

TEST_F(DesktopTest, PlaceholdersAndCheckboxesAreThePagesOwnInBothThemes) {
  const fs::path data = tmp / "home" / ".local/share/tovalmie";
  {
    auto library = open_meeting_library(data);
    ASSERT_TRUE(library) << library.error();
    Meeting meeting = testing::sample_meeting("m1", "2026-12-10T09:00:00Z");
    meeting.transcript = "Hello there.";
    testing::insert_meeting(library->db, meeting);
    testing::insert_segment(library->db, "m1", {0.0, 2.0, "Hello there.", "Ana"});
  }
  // Each view with its fields and checkboxes, in both themes: the checkboxes' faults
  // colours.js finds, and the boxes the placeholders are drawn in, for the test to measure
  // on the screen ("CHECK shoot {...}"; it presses Shift when it has).
  const fs::path page = write_real_page("probe.js", std::string(kProbe) + R"(
await import("/colours.js");
const drawn = () => new Promise((go) => requestAnimationFrame(() => requestAnimationFrame(go)));
const shift = () => new Promise((go) => {
  const pressed = (event) => { if (event.key === "Shift") { removeEventListener("keydown", pressed, true); go(); } };
  addEventListener("keydown", pressed, true);
});
const { apply_theme } = await import("/src/frame.js");
const until = (test) => new Promise((go) => { const look = () => (test() ? go() : setTimeout(look, 50)); look(); });
const $ = (selector) => document.querySelector(selector);
const shown = (selector) => Boolean($(selector)) && $(selector).getClientRects().length > 0;
const click = async (selector) => { await until(() => shown(selector)); $(selector).click(); };
await until(() => document.body.dataset.ready === "true");
const views = [
  ["meeting list and find bar", ["#meeting-search", "#transcript-search-input"], async () => {
    await click("#nav-meetings");
    await click("#toggle-transcript-search-button");
  }],
  ["segment editor", [".segment-editor .segment-speaker"], async () => {
    await click('#transcript-body .speaker-turn[data-index="0"] .turn-edit');
    await until(() => shown(".segment-editor .segment-speaker"));
    $(".segment-editor .segment-speaker").value = "";
  }],
  ["consent question", ["#recording-consent-dismiss"], async () => {
    localStorage.removeItem("tovalmie-recording-consent-reminder-v1");
    (await import("/src/consent.js")).ask_recording_consent();
  }],
  ["prompts dialog", ["#action-settings-dialog .prompt-row-check"], async () => {
    $("#recording-consent-dialog").close();
    await click("#open-settings-button");
    await click("#settings-nav [data-settings-panel=intelligence]");
    await click("#settings-customize-actions-button");
  }],
];
for (const [view, controls, open] of views) {
  await open();
  for (const selector of controls) await until(() => shown(selector));
  for (const theme of ["light", "dark"]) {
    apply_theme(theme);
    await until(() => document.documentElement.dataset.theme === theme && document.getAnimations()
      .every((a) => !(a instanceof CSSTransition) || a.playState !== "running"));
    const faults = window.__colours.control_states({ placeholders: false });
    say(`states ${view} (${theme}): ${faults.length === 0 ? "none" : faults.join("; ")}`);
    // No caret in the fields while the screen is read.
    document.activeElement?.blur();
    await drawn();
    const read = shift();
    say(`shoot ${JSON.stringify({ view: `${view} (${theme})`, width: innerWidth, boxes: window.__colours.placeholder_boxes() })}`);
    await read;
  }
}
say("states done");
)");
  serve_test_file(page, "colours.js");

  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK shoot ", 180s)) << program.output();
  ASSERT_NO_FATAL_FAILURE(focus_window());
  // Each view and theme: every placeholder at 4.5:1 on its field, as the screen shows it.
  int placeholders = 0;
  for (std::size_t from = 0;;) {
    wait_for_any(program, {"CHECK shoot ", "CHECK states done"}, 180s, from);
    const std::string out = program.output();
    const auto at = out.find("CHECK shoot ", from);
    if (at == std::string::npos) break;
    from = out.find('\n', at);
    const auto shot = parse_json_value(line_after(out, "CHECK shoot ", at));
    ASSERT_TRUE(shot) << line_after(out, "CHECK shoot ", at);
    const Frame frame = settled_frame();
    ASSERT_EQ(frame.width, shot->value("width", 0)) << "the page is scaled: " << *shot;
    for (const auto& box : shot->value("boxes", nlohmann::json::array())) {
      ++placeholders;
      const double contrast = drawn_contrast(frame, box.value("x", 0), box.value("y", 0), box.value("width", 0),
                                             box.value("height", 0));
      EXPECT_GE(contrast, 4.5) << shot->value("view", "") << ": " << box.value("name", "") << " placeholder";
    }
    press("shift");
  }
  EXPECT_GE(placeholders, 8) << program.output();
  ASSERT_TRUE(wait_for_output(program, "CHECK states done", 60s)) << program.output();
  const std::string output = program.output();
  int views = 0;
  for (auto at = output.find("CHECK states "); at != std::string::npos; at = output.find("CHECK states ", at + 1)) {
    const std::string line = line_after(output, "CHECK states ", at);
    if (line == "done") continue;
    ++views;
    EXPECT_TRUE(line.ends_with(": none")) << line;
  }
  EXPECT_EQ(views, 8) << output;
  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

}  // namespace
}  // namespace tovalmie
