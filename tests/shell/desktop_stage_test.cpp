// The meeting stage in the real window, where WebKitGTK lays it out (its text wraps
// differently from Chromium's): a fresh recording (one short turn, its receipt, the prompt
// sheet) and a recovered one (the recovery banner, the "Check this recording" warning, two
// short turns) at the size the window opens at, at its smallest, and at its smallest with
// the desktop's large-text factor (GDK_DPI_SCALE=1.25: the page sees 720 × 496). The page
// is judged by the same probe as the Chromium scenarios (tests/browser/stage_probe.js);
// screenshots of each go to build/screenshots/desktop-stage-*.png.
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

const std::vector<StageCase> kCases = {
    {"fresh", "ready", std::nullopt,
     {{0.0, 11.0, "We agreed to ship the release on Friday after the review.", "You"}},
     true, {"recording-check-card"}},
    {"recovered", "interrupted", "Tovalmie stopped during the recording. The audio up to that moment was saved.",
     {{0.0, 9.0, "Let us start with the budget for the next quarter.", "You"},
      {9.0, 24.0, "Finance still needs a final number before anyone signs.", "Ana"}},
     false, {"recovery-banner", "recording-check-card"}},
};

// Reports the stage's facts each time they hold still for three readings at a window
// size ("CHECK settled {...}"); in a window shorter than 560 CSS pixels, also each banner
// and the transcript reached by scrolling ("CHECK reach {...}").
constexpr const char* kStageReport = R"(
let last = "", same = 0, said = "";
const reached = new Set();
const tick = () => {
  setTimeout(tick, 200);
  if (document.body.dataset.ready !== "true") return;
  if (document.body.dataset.page !== "meetings") document.getElementById("nav-meetings").click();
  const stage = document.getElementById("meeting-stage");
  const ready = !stage.classList.contains("hidden") && document.getElementById("meeting-audio").duration > 0
    && !document.getElementById("recording-check-card").classList.contains("hidden") && document.fonts.status === "loaded";
  if (!ready) return;
  const now = JSON.stringify(stage_facts());
  same = now === last ? same + 1 : 0;
  last = now;
  if (same < 2 || now === said) return;
  say("settled " + (said = now));
  const size = `${innerWidth}x${innerHeight}`;
  if (innerHeight >= 560 || reached.has(size)) return;
  reached.add(size);
  const banners = stage_reach_banners();
  document.getElementById("toggle-transcript-search-button").click();
  const transcript = stage_reach_transcript();
  document.getElementById("close-transcript-search-button").click();
  stage.scrollTop = 0;
  say("reach " + JSON.stringify({ size, banners, transcript }));
};
tick();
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

// The window with one meeting of the case's recording, and what the tests do with it.
struct StageWindowTest : DesktopTest {
  void seed(const StageCase& c) {
    const fs::path data = tmp / "home" / ".local/share/tovalmie";
    const fs::path folder = data / "meetings" / "2026-12-10 0900 m1";
    fs::create_directories(folder);
    for (const char* name : {"meeting.wav", "microphone.wav", "system-audio.wav"})
      testing::sine_wav(folder / name, 16000, c.segments.back().end_seconds);
    auto library = open_meeting_library(data);
    ASSERT_TRUE(library) << library.error();
    Meeting meeting = testing::sample_meeting("m1", "2026-12-10T09:00:00Z");
    meeting.status = c.status;
    meeting.processing_error = c.processing_error;
    meeting.duration_seconds = c.segments.back().end_seconds;
    meeting.microphone_path = (folder / "microphone.wav").string();
    meeting.system_audio_path = (folder / "system-audio.wav").string();
    meeting.mixed_audio_path = (folder / "meeting.wav").string();
    meeting.transcription_model = "parakeet-tdt-0.6b-v3";
    for (const auto& segment : c.segments) meeting.transcript += (meeting.transcript.empty() ? "" : " ") + segment.text;
    testing::insert_meeting(library->db, meeting);
    for (const auto& segment : c.segments) testing::insert_segment(library->db, "m1", segment);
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

  {
    testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / (c.name + ".txt"));
    std::size_t from = 0;
    // The size the window opens at: every banner wholly, the prompt sheet's first row, the
    // player, and the stage does not scroll.
    nlohmann::json facts = report(program, "settled", "1180x780", from);
    window_shot("desktop-stage-" + c.name + "-1180x780");
    EXPECT_EQ(ids(facts), c.banners) << facts;
    for (const auto& banner : facts["banners"]) EXPECT_TRUE(banner.value("whole", false)) << c.name << " 1180 × 780: " << banner;
    EXPECT_TRUE(facts.value("sheetRow", false)) << c.name << " 1180 × 780: the prompt sheet's first row: " << facts;
    EXPECT_TRUE(facts.value("player", false)) << facts;
    EXPECT_FALSE(facts.value("stageScrolls", true)) << facts;

    // Its smallest size: each banner's heading and buttons, a cue where something is cut.
    resize(900, 620);
    facts = report(program, "settled", "900x620", from);
    window_shot("desktop-stage-" + c.name + "-900x620");
    for (const auto& banner : facts["banners"]) {
      EXPECT_TRUE(banner.value("heading", false) && banner.value("buttons", false)) << c.name << " 900 × 620: " << banner;
    }
    EXPECT_TRUE(facts.value("player", false)) << facts;
    EXPECT_TRUE(!facts.value("cut", true) || facts.value("cue", false)) << c.name << " 900 × 620: cut without a cue: " << facts;
    quit(program);
  }

  // Its smallest size with large text: the stage scrolls as a whole with a cue; each
  // banner and each of its buttons comes wholly into view; the turns get several lines.
  auto large = env();
  large.push_back({"GDK_DPI_SCALE", "1.25"});
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, large, tmp / (c.name + "-large.txt"));
  ASSERT_TRUE(wait_for_output(program, "CHECK settled", 60s)) << program.output();
  resize(900, 620);
  std::size_t from = 0;
  const nlohmann::json facts = report(program, "settled", "720x496", from);
  window_shot("desktop-stage-" + c.name + "-900x620-large-text");
  EXPECT_EQ(ids(facts), c.banners) << facts;
  EXPECT_TRUE(facts.value("player", false)) << facts;
  EXPECT_TRUE(!facts.value("cut", true) || facts.value("cue", false)) << c.name << " large text: cut without a cue: " << facts;
  const nlohmann::json reach = report(program, "reach", "720x496", from);
  for (const auto& banner : reach.value("banners", nlohmann::json::array())) {
    EXPECT_TRUE(banner.value("whole", false) && banner.value("focused", false)) << c.name << " large text: " << banner;
  }
  EXPECT_GE(reach["transcript"].value("pane", 0), 160) << reach;
  EXPECT_GE(reach["transcript"].value("find", 0), 120) << reach;
  EXPECT_TRUE(reach["transcript"].value("player", false)) << reach;
  quit(program);
}

INSTANTIATE_TEST_SUITE_P(Recordings, DesktopStageTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The window made small, then nearly as large as the display, while the find bar stands on
// a match far down a long transcript: the match stays in view (the turns wrap anew, the
// transcript's pixel offset alone would lose it).
TEST_F(StageWindowTest, AResizeKeepsTheCurrentFindMatchInView) {
  const std::vector<std::string> words = {"we", "agreed", "to", "ship", "the", "release", "on", "friday", "after",
                                          "the", "review", "of", "the", "open", "questions", "and", "the", "budget",
                                          "for", "the", "next", "quarter", "which", "still", "needs", "a", "final",
                                          "number", "from", "finance", "before", "anyone", "signs"};
  StageCase c{.name = "long", .status = "ready", .processing_error = std::nullopt, .segments = {},
              .sound_everywhere = true, .banners = {}};
  for (int i = 0; i < 40; ++i) {
    std::string text;
    const auto end = std::min(words.size(), static_cast<std::size_t>(i % 7 + 12 + (i % 5) * 4));
    for (auto w = static_cast<std::size_t>(i % 7); w < end; ++w) text += (text.empty() ? "" : " ") + words[w];
    c.segments.push_back({i * 9.0, i * 9.0 + 8.0, text + ".", i % 2 == 0 ? "You" : "Ana"});
  }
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
