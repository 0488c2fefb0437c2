// The meeting stage in the real window, where WebKitGTK lays it out (its text wraps
// differently from Chromium's), with the meetings users have: a fresh recording (its
// receipt, the prompt sheet) and a recovered one (the recovery banner, the "Check this
// recording" warning), each with 40 turns of twelve speakers and an 84-character title, the
// recovered one also with 2,000 turns. At the size the window opens at, at its smallest,
// then with the speaker roster opened by a click, and after a restart (the roster stays
// open) at its smallest with the desktop's large-text factor (GDK_DPI_SCALE=1.25: the page
// sees 720 × 496), where real Tab presses reach only controls that are seen and a real click
// lands on the control it is aimed at. The page is judged by the same probe as the Chromium
// scenarios (tests/browser/stage_probe.js); screenshots of each go to
// build/screenshots/desktop-stage-*.png.
#include "meeting/jobs.h"
#include "util/json.h"
#include "shell/desktop_fixture.h"
#include "support/meeting_rows.h"

namespace tovalmie {
namespace {

struct StageCase {
  std::string name;
  std::string status;
  std::optional<std::string> processing_error;
  std::vector<TranscriptSegment> segments;
  bool sound_everywhere = true;  // the receipt: both tracks fine, or the microphone failing
  std::vector<std::string> banners;
};

// Named by its name in test lists, not by its bytes.
void PrintTo(const StageCase& c, std::ostream* out) { *out << c.name; }

// `count` turns of varied length, of `speakers` speakers ("You", "Speaker 2", ...).
std::vector<TranscriptSegment> turns(int count, int speakers) {
  const std::vector<std::string> words = {"we", "agreed", "to", "ship", "the", "release", "on", "friday", "after",
                                          "the", "review", "of", "the", "open", "questions", "and", "the", "budget",
                                          "for", "the", "next", "quarter", "which", "still", "needs", "a", "final",
                                          "number", "from", "finance", "before", "anyone", "signs"};
  std::vector<TranscriptSegment> out;
  for (int i = 0; i < count; ++i) {
    std::string text;
    const auto end = std::min(words.size(), static_cast<std::size_t>(i % 7 + 12 + (i % 5) * 4));
    for (auto w = static_cast<std::size_t>(i % 7); w < end; ++w) text += (text.empty() ? "" : " ") + words[w];
    const int speaker = i % speakers;
    out.push_back({i * 9.0, i * 9.0 + 8.0, text + ".", speaker == 0 ? "You" : "Speaker " + std::to_string(speaker + 1)});
  }
  return out;
}

const std::string kInterrupted = "Tovalmie stopped during the recording. The audio up to that moment was saved.";
const std::vector<StageCase> kCases = {
    {"fresh", "ready", std::nullopt, turns(40, 12), true, {"recording-check-card"}},
    {"recovered", "interrupted", kInterrupted, turns(40, 12), false, {"recovery-banner", "recording-check-card"}},
    {"recovered_2000", "interrupted", kInterrupted, turns(2000, 12), false, {"recovery-banner", "recording-check-card"}},
};

// Reports the stage's facts each time they hold still for three readings ("CHECK settled
// {...}"), with the middles of the roster and find toggles and the page's width; in a
// window shorter than 560 CSS pixels, once, each banner and the transcript reached by
// scrolling ("CHECK reach {...}"), then the keyboard walk: the middle of the title field
// ("CHECK ready for keys {...}"), which the test clicks, then where each Tab the test presses
// lands ("CHECK tab {...}", until "CHECK tabs done"), then the middle of the find toggle
// ("CHECK aim {...}"), which the test clicks, and what that click did ("CHECK clicked {...}").
constexpr const char* kStageReport = R"(
const pause = () => new Promise((go) => setTimeout(go, 200));
const middle = (id) => {
  const box = document.getElementById(id).getBoundingClientRect();
  return [Math.round((box.left + box.right) / 2), Math.round((box.top + box.bottom) / 2)];
};
const stage = document.getElementById("meeting-stage");
const ready = () => document.body.dataset.ready === "true" && document.body.dataset.page === "meetings"
  && !stage.classList.contains("hidden") && document.getElementById("meeting-audio").duration > 0
  && !document.getElementById("recording-check-card").classList.contains("hidden")
  && stage.querySelector("#transcript-body .speaker-turn") !== null && document.fonts.status === "loaded";
const reached = new Set();
let last = "", same = 0, said = "";
for (;;) {
  await pause();
  if (document.body.dataset.ready === "true" && document.body.dataset.page !== "meetings") document.getElementById("nav-meetings").click();
  if (!ready()) continue;
  const facts = { ...stage_facts(), width: innerWidth, hidden: stage_hidden_hits(), rosterToggle: middle("speaker-roster-toggle") };
  const now = JSON.stringify(facts);
  same = now === last ? same + 1 : 0;
  last = now;
  if (same < 2 || now === said) continue;
  say("settled " + (said = now));
  const size = `${innerWidth}x${innerHeight}`;
  if (innerHeight >= 560 || reached.has(size)) continue;
  reached.add(size);
  const banners = stage_reach_banners();
  document.getElementById("toggle-transcript-search-button").click();
  const transcript = stage_reach_transcript();
  document.getElementById("close-transcript-search-button").click();
  say("reach " + JSON.stringify({ size, banners, transcript }));
  // Back at the top, once the focus the find bar left behind no longer scrolls the stage.
  document.activeElement.blur();
  await pause();
  stage.scrollTop = 0;
  await pause();

  // The keyboard from the title field on, with real presses.
  const title = document.getElementById("meeting-title");
  const clicked = new Promise((go) => title.addEventListener("focus", go, { once: true }));
  say("ready for keys " + JSON.stringify({ size, at: middle("meeting-title") }));
  await clicked;
  let step = 0;
  await new Promise((done) => {
    // Judged once the view has scrolled to the control and drawn it.
    const look = () => {
      const focus = stage_focus_seen();
      if (!focus.inStage || focus.turn) {
        removeEventListener("focusin", landed);
        done();
        return;
      }
      say("tab " + JSON.stringify({ size, step: step++, ...focus }));
    };
    const landed = () => requestAnimationFrame(() => requestAnimationFrame(look));
    addEventListener("focusin", landed);
    say("tabs begin " + size);
  });
  document.activeElement.blur();
  for (const node of document.querySelectorAll("#meeting-stage, #speaker-roster-body, #transcript-body")) node.scrollTop = 0;
  await pause();
  say("tabs done " + size);

  // A click aimed at the find toggle as it is seen, scrolled to as a user scrolls to it.
  const receipt = document.getElementById("recording-check-card");
  const find = document.getElementById("transcript-search");
  document.getElementById("toggle-transcript-search-button").scrollIntoView({ block: "nearest" });
  await pause();
  const acted = new Promise((go) => addEventListener("click", () => setTimeout(go, 0), { once: true }));
  say("aim " + JSON.stringify({ size, at: middle("toggle-transcript-search-button") }));
  await acted;
  say("clicked " + JSON.stringify({ size, find: stage_shown(find), receipt: stage_shown(receipt) }));
}
)";
// Steps the find bar to the 15th match of "budget" once the turns are drawn, then reports
// whether the current match is in the transcript's view each time that holds still at a
// window size ("CHECK match {...}").
constexpr const char* kMatchReport = R"(
let last = "", same = 0, said = "", stepped = false;
const tick = () => {
  setTimeout(tick, 200);
  if (document.body.dataset.ready !== "true") return;
  if (document.body.dataset.page !== "meetings") document.getElementById("nav-meetings").click();
  const body = document.getElementById("transcript-body");
  if (!body.querySelector(".speaker-turn") || document.fonts.status !== "loaded") return;
  if (!stepped) {
    stepped = true;
    document.getElementById("toggle-transcript-search-button").click();
    const field = document.getElementById("transcript-search-input");
    field.value = "budget";
    field.dispatchEvent(new Event("input"));
    for (let i = 0; i < 14; i += 1) field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    return;
  }
  const mark = body.querySelector("mark.current")?.getBoundingClientRect();
  const pane = body.getBoundingClientRect();
  const now = JSON.stringify({
    size: `${innerWidth}x${innerHeight}`, count: document.getElementById("transcript-search-count").textContent,
    seen: Boolean(mark) && mark.top >= pane.top - 1 && mark.bottom <= pane.bottom + 1, far: body.scrollTop > 300,
  });
  same = now === last ? same + 1 : 0;
  last = now;
  if (same >= 2 && now !== said) say("match " + (said = now));
};
tick();
)";

// Reports the user texts of Home, the meeting list and the stage (notes, turns, roster) as
// the shared probe judges them ("CHECK notes {...}", then "CHECK texts {...}", leaving the
// transcript in view), at each window size once the page is drawn at it.
constexpr const char* kDirectionReport = R"(
localStorage.setItem("tovalmie-speaker-roster-open", "open");
const until = (test) => new Promise((go) => { const look = () => (test() ? go() : setTimeout(look, 100)); look(); });
const drawn = () => new Promise((go) => requestAnimationFrame(() => requestAnimationFrame(go)));
const size_now = () => `${innerWidth}x${innerHeight}`;
const tab = (name) => document.querySelector(`#meeting-tabs [data-tab="${name}"]`).click();
let done = "";
for (;;) {
  await new Promise((go) => setTimeout(go, 300));
  const size = size_now();
  if (document.body.dataset.ready !== "true" || document.fonts.status !== "loaded" || size === done) continue;
  document.getElementById("nav-home").click();
  await until(() => document.querySelector("#home-recent-list .recent-title") !== null);
  await drawn();
  const home = stage_text_faults(".recent-title");
  document.getElementById("nav-meetings").click();
  await until(() => document.querySelector('#meeting-tabs [data-tab="summary"]') !== null);
  tab("summary");
  await until(() => document.querySelector("#summary-view-body h4") !== null);
  await drawn();
  const notes = stage_text_faults("#summary-view-body > *, #summary-view-body li");
  tab("transcript");
  await until(() => document.querySelector("#transcript-body .turn-speaker")?.getClientRects().length > 0);
  await drawn();
  const stage = stage_text_faults(
    "#meeting-title, .meeting-row-title, #transcript-body .speaker-turn:nth-child(-n+3) :is(.turn-speaker, .turn-text), .speaker-name");
  if (size_now() !== size) continue;
  say("notes " + JSON.stringify({ size, ...notes }));
  say("texts " + JSON.stringify({ size, count: home.count + stage.count, faults: [...home.faults, ...stage.faults] }));
  done = size;
}
)";

// The window with one meeting of the case's recording, and what the tests do with it.
struct StageWindowTest : DesktopTest {
  void seed(const StageCase& c) {
    const fs::path data = tmp / "home" / ".local/share/tovalmie";
    const fs::path folder = data / "meetings" / "2026-12-10 0900 m1";
    fs::create_directories(folder);
    // The player needs a file it can play, not one as long as the meeting.
    for (const char* name : {"meeting.wav", "microphone.wav", "system-audio.wav"})
      testing::sine_wav(folder / name, 16000, std::min(c.segments.back().end_seconds, 30.0));
    auto library = open_meeting_library(data);
    ASSERT_TRUE(library) << library.error();
    Meeting meeting = testing::sample_meeting("m1", "2026-12-10T09:00:00Z");
    meeting.title = "Quarterly planning with finance, design and the platform team: budget, hiring, dates";
    meeting.status = c.status;
    meeting.processing_error = c.processing_error;
    meeting.duration_seconds = c.segments.back().end_seconds;
    meeting.microphone_path = (folder / "microphone.wav").string();
    meeting.system_audio_path = (folder / "system-audio.wav").string();
    meeting.mixed_audio_path = (folder / "meeting.wav").string();
    meeting.transcription_model = "parakeet-tdt-0.6b-v3";
    for (const auto& segment : c.segments) meeting.transcript += (meeting.transcript.empty() ? "" : " ") + segment.text;
    testing::insert_meeting(library->db, meeting);
    testing::run_sql(library->db, "BEGIN");
    for (const auto& segment : c.segments) testing::insert_segment(library->db, "m1", segment);
    testing::run_sql(library->db, "COMMIT");
    const SavedTrackCheck fine{.written_seconds = 5.0, .sound_detected = true, .finalized = true, .had_errors = false};
    const SavedTrackCheck failing{.written_seconds = 5.0, .sound_detected = false, .finalized = true, .had_errors = true};
    const RecordingCheck check{.microphone = c.sound_everywhere ? fine : failing, .system = fine};
    testing::run_sql(library->db, "INSERT INTO recording_checks (meeting_id, receipt) VALUES ('m1', ?1)",
                     serialize_recording_check(check));
  }

  // The page with the shared stage probe and `report`, the test's reporting loop.
  fs::path stage_page(const char* report) const {
    const auto probe = read_file(TOVALMIE_SOURCE_DIR "/tests/browser/stage_probe.js");
    EXPECT_TRUE(probe);
    return write_real_page("stage.js", std::string(kProbe) + probe.value_or("") + report);
  }

  static void resize(int width, int height) {
    testing::ScopedEnv display("DISPLAY", session().display);
    const auto found = testing::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Tovalmie$"});
    ASSERT_EQ(found.exit_code, 0) << found.errors;
    const auto sized = testing::run_tool({"xdotool", "windowsize", found.output.substr(0, found.output.find('\n')),
                                          std::to_string(width), std::to_string(height)});
    EXPECT_EQ(sized.exit_code, 0) << sized.errors;
  }

  // The window's part of the display, as build/screenshots/<name>.png, once the view has
  // drawn what the page just changed (as the fixture's screenshot waits).
  static void window_shot(const std::string& name) {
    std::this_thread::sleep_for(1s);
    const WindowFacts window = window_facts(session().display);
    fs::create_directories(TOVALMIE_BINARY_DIR "/screenshots");
    testing::ScopedEnv display("DISPLAY", session().display);
    const auto shot = testing::run_tool(
        {"import", "-window", "root", "-crop",
         std::to_string(window.width) + "x" + std::to_string(window.height) + "+" + std::to_string(window.x) + "+" +
             std::to_string(window.y),
         "+repage", std::string(TOVALMIE_BINARY_DIR "/screenshots/") + name + ".png"});
    EXPECT_EQ(shot.exit_code, 0) << shot.errors;
  }

  // The JSON the probe reported after `what` for the page size `size`, once it did.
  static nlohmann::json report(testing::ChildProcess& program, const std::string& what, const std::string& size,
                               std::size_t& from) {
    const std::string marker = "CHECK " + what + " {\"size\":\"" + size + "\"";
    if (!wait_for_output(program, marker, 60s, from)) {
      ADD_FAILURE() << "no " << what << " report at " << size << "\n" << program.output().substr(from);
      return nlohmann::json::object();
    }
    const std::string output = program.output();
    const auto at = output.find(marker, from) + std::string("CHECK ").size() + what.size() + 1;
    const auto end = output.find('\n', at);
    from = end;
    auto parsed = parse_json_value(output.substr(at, end - at));
    EXPECT_TRUE(parsed) << output.substr(at, end - at);
    return parsed ? *parsed : nlohmann::json::object();
  }

  void quit(testing::ChildProcess& program) {
    ASSERT_EQ(activate("quit").exit_code, 0);
    EXPECT_EQ(program.wait(20s), 0) << program.output();
  }
};

struct DesktopStageTest : StageWindowTest, ::testing::WithParamInterface<StageCase> {};

TEST_P(DesktopStageTest, ShowsTheBannersThePromptSheetAndThePlayerAtEveryWindowSize) {
  const StageCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(seed(c));
  const fs::path page = stage_page(kStageReport);
  const auto ids = [](const nlohmann::json& facts) {
    std::vector<std::string> found;
    for (const auto& banner : facts.value("banners", nlohmann::json::array())) found.push_back(banner.value("id", ""));
    return found;
  };
  // Each banner wholly (`whole`), or its heading and buttons, and nothing that takes a click
  // where it is not seen.
  const auto expect_banners = [&](const nlohmann::json& facts, bool whole, const std::string& at) {
    EXPECT_EQ(ids(facts), c.banners) << at << ": " << facts;
    for (const auto& banner : facts.value("banners", nlohmann::json::array())) {
      if (whole) EXPECT_TRUE(banner.value("whole", false)) << at << ": " << banner;
      else EXPECT_TRUE(banner.value("heading", false) && banner.value("buttons", false)) << at << ": " << banner;
    }
    EXPECT_TRUE(facts.value("player", false)) << at << ": the player: " << facts;
    EXPECT_TRUE(!facts.value("cut", true) || facts.value("cue", false)) << at << ": cut without a cue: " << facts;
    EXPECT_EQ(facts.value("hidden", nlohmann::json::array()), nlohmann::json::array()) << at << ": clicks land unseen";
  };

  {
    testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / (c.name + ".txt"));
    std::size_t from = 0;
    // The size the window opens at: every banner wholly, the prompt sheet's first row, the
    // player, and the stage does not scroll.
    nlohmann::json facts = report(program, "settled", "1180x780", from);
    window_shot("desktop-stage-" + c.name + "-1180x780");
    expect_banners(facts, true, c.name + " 1180 × 780");
    EXPECT_TRUE(facts.value("sheetRow", false)) << c.name << " 1180 × 780: the prompt sheet's first row: " << facts;
    EXPECT_FALSE(facts.value("stageScrolls", true)) << facts;
    EXPECT_GE(facts.value("pane", 0), 170) << facts;

    // Its smallest size: each banner's heading and buttons, a cue where something is cut.
    resize(900, 620);
    facts = report(program, "settled", "900x620", from);
    window_shot("desktop-stage-" + c.name + "-900x620");
    expect_banners(facts, false, c.name + " 900 × 620");

    // The speaker roster opened with a click: the same there, and every banner wholly at
    // the size the window opens at.
    const double scale = static_cast<double>(window_facts(session().display).width) / facts.value("width", 900);
    const auto toggle = facts.value("rosterToggle", std::vector<int>{0, 0});
    click(static_cast<int>(toggle[0] * scale), static_cast<int>(toggle[1] * scale));
    do facts = report(program, "settled", "900x620", from);
    while (!facts.empty() && !facts.value("roster", false));
    window_shot("desktop-stage-" + c.name + "-roster-900x620");
    expect_banners(facts, false, c.name + " with the roster 900 × 620");
    resize(1180, 780);
    facts = report(program, "settled", "1180x780", from);
    window_shot("desktop-stage-" + c.name + "-roster-1180x780");
    EXPECT_TRUE(facts.value("roster", false)) << facts;
    expect_banners(facts, true, c.name + " with the roster 1180 × 780");
    EXPECT_TRUE(facts.value("sheetRow", false)) << c.name << " with the roster 1180 × 780: " << facts;
    quit(program);
  }

  // Started again at its smallest size with large text, the roster still open: the stage
  // scrolls as a whole with a cue; each banner and each of its buttons comes wholly into
  // view; the turns get several lines.
  auto large = env();
  large.push_back({"GDK_DPI_SCALE", "1.25"});
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, large, tmp / (c.name + "-large.txt"));
  ASSERT_TRUE(wait_for_output(program, "CHECK settled", 60s)) << program.output();
  resize(900, 620);
  std::size_t from = 0;
  const nlohmann::json facts = report(program, "settled", "720x496", from);
  window_shot("desktop-stage-" + c.name + "-900x620-large-text");
  EXPECT_TRUE(facts.value("roster", false)) << "the roster closed on a restart: " << facts;
  expect_banners(facts, false, c.name + " large text");
  const nlohmann::json reach = report(program, "reach", "720x496", from);
  for (const auto& banner : reach.value("banners", nlohmann::json::array())) {
    EXPECT_TRUE(banner.value("whole", false) && banner.value("focused", false)) << c.name << " large text: " << banner;
  }
  EXPECT_GE(reach["transcript"].value("pane", 0), 160) << reach;
  EXPECT_GE(reach["transcript"].value("find", 0), 120) << reach;
  EXPECT_TRUE(reach["transcript"].value("player", false)) << reach;

  // Real Tab presses from the title field to the first turn: each lands on a control seen
  // where it is.
  const double scale = static_cast<double>(window_facts(session().display).width) / facts.value("width", 720);
  const nlohmann::json keys = report(program, "ready for keys", "720x496", from);
  ASSERT_NO_FATAL_FAILURE(focus_window());
  const auto title = keys.value("at", std::vector<int>{0, 0});
  click(static_cast<int>(title[0] * scale), static_cast<int>(title[1] * scale));
  ASSERT_TRUE(wait_for_output(program, "CHECK tabs begin", 30s, from)) << program.output().substr(from);
  int steps = 0;
  for (; steps < 80; ++steps) {
    const std::size_t before = program.output().size();
    press("Tab");
    wait_for_any(program, {"CHECK tab {", "CHECK tabs done"}, 30s, before);
    if (program.output().find("CHECK tabs done", before) != std::string::npos) break;
    std::size_t at = before;
    const nlohmann::json tab = report(program, "tab", "720x496", at);
    EXPECT_TRUE(tab.value("seen", false)) << c.name << " large text: Tab reaches a control not seen there: " << tab;
  }
  EXPECT_GE(steps, 6) << program.output().substr(from);
  ASSERT_TRUE(wait_for_output(program, "CHECK tabs done", 30s, from)) << program.output().substr(from);

  // A real click on the find toggle opens the find bar and leaves the receipt in place.
  const nlohmann::json aim = report(program, "aim", "720x496", from);
  const auto find = aim.value("at", std::vector<int>{0, 0});
  click(static_cast<int>(find[0] * scale), static_cast<int>(find[1] * scale));
  const nlohmann::json clicked = report(program, "clicked", "720x496", from);
  EXPECT_TRUE(clicked.value("find", false) && clicked.value("receipt", false)) << c.name << " large text: " << clicked;
  quit(program);
}

INSTANTIATE_TEST_SUITE_P(Recordings, DesktopStageTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// An Arabic meeting (its title, speakers, turns and notes) beside one with an 84-character
// English title, at the size the window opens at and at its smallest with large text: each
// text runs in its own direction, and a title too long for its place is cut at its end, on
// the left for the Arabic one.
TEST_F(StageWindowTest, UserTextRunsInItsOwnDirectionAndIsCutAtItsEnd) {
  const std::vector<std::string> words = {"اتفقنا", "على", "إطلاق", "النسخة", "يوم", "الجمعة", "بعد", "مراجعة",
                                          "الأسئلة", "المفتوحة", "والميزانية", "للربع", "القادم"};
  const std::vector<std::string> speakers = {"سارة", "خالد", "ليلى"};
  StageCase c{.name = "arabic", .status = "ready", .processing_error = std::nullopt, .segments = {},
              .sound_everywhere = true, .banners = {}};
  for (int i = 0; i < 40; ++i) {
    std::string text;
    for (int w = i % 4; w < i % 4 + 8 + (i % 3) * 2; ++w) text += (text.empty() ? "" : " ") + words[w % words.size()];
    c.segments.push_back({i * 9.0, i * 9.0 + 8.0, text + ".", speakers[i % 3]});
  }
  ASSERT_NO_FATAL_FAILURE(seed(c));
  {
    auto library = open_meeting_library(tmp / "home" / ".local/share/tovalmie");
    ASSERT_TRUE(library) << library.error();
    const std::string title = "مراجعة الميزانية الفصلية مع فريق المالية والتصميم والمنصة: التوظيف ومواعيد الإصدار القادمة";
    const std::map<std::string, std::string> notes = {
        {"summary_prompt", "## القرارات\n- إطلاق النسخة يوم الجمعة\n- مراجعة الميزانية\n\nتحتاج المالية إلى رقم نهائي."}};
    testing::run_sql(library->db, "UPDATE meetings SET title = ?1, local_notes = ?2 WHERE id = 'm1'", title,
                     serialize_note_map(notes));
    Meeting english = testing::sample_meeting("m2", "2026-12-09T09:00:00Z");
    english.title = "Quarterly planning with finance, design and the platform team: budget, hiring, dates";
    testing::insert_meeting(library->db, english);
  }
  const fs::path page = stage_page(kDirectionReport);
  for (const bool large : {false, true}) {
    auto environment = env();
    if (large) environment.push_back({"GDK_DPI_SCALE", "1.25"});
    testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, environment,
                                  tmp / (large ? "large.txt" : "out.txt"));
    if (large) {
      ASSERT_TRUE(wait_for_output(program, "CHECK texts", 90s)) << program.output();
      resize(900, 620);
    }
    const std::string size = large ? "720x496" : "1180x780";
    const std::string name = large ? "desktop-stage-right-to-left-900x620-large-text" : "desktop-stage-right-to-left-1180x780";
    std::size_t from = 0;
    const nlohmann::json notes = report(program, "notes", size, from);
    EXPECT_GE(notes.value("count", 0), 4) << notes;
    EXPECT_EQ(notes.value("faults", nlohmann::json::array()), nlohmann::json::array()) << size;
    const nlohmann::json texts = report(program, "texts", size, from);
    window_shot(name);
    EXPECT_GE(texts.value("count", 0), 12) << texts;
    EXPECT_EQ(texts.value("faults", nlohmann::json::array()), nlohmann::json::array()) << size;
    quit(program);
  }
}

// The window made small, then nearly as large as the display, while the find bar stands on
// a match far down a long transcript: the match stays in view (the turns wrap anew, the
// transcript's pixel offset alone would lose it).
TEST_F(StageWindowTest, AResizeKeepsTheCurrentFindMatchInView) {
  StageCase c{.name = "long", .status = "ready", .processing_error = std::nullopt, .segments = turns(40, 2),
              .sound_everywhere = true, .banners = {}};
  ASSERT_NO_FATAL_FAILURE(seed(c));
  testing::ChildProcess program({kProgram, "--test-page=" + stage_page(kMatchReport).string()}, env(), tmp / "out.txt");
  std::size_t from = 0;
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1180, 780}, {900, 620}, {1600, 1000}, {900, 620}}) {
    if (width != 1180) resize(width, height);
    const nlohmann::json match = report(program, "match", std::to_string(width) + "x" + std::to_string(height), from);
    EXPECT_TRUE(match.value("seen", false)) << width << " × " << height << ": " << match;
    EXPECT_TRUE(match.value("far", false)) << width << " × " << height << ": " << match;
  }
  window_shot("desktop-stage-find-after-resizes");
  quit(program);
}

}  // namespace
}  // namespace tovalmie
