// The desktop program as a user starts it, on a private X display and session bus:
//   DesktopLaunch/cold   from start to the page's first answered command, on a HOME that
//                        never ran the program (no web view data, fresh library)
//   DesktopLaunch/warm   the same on a HOME that ran it before
//   DesktopLaunch/warm_10k_meetings
//                        the same with a library of 10,000 meetings (20 segments each)
//                        in place before the start: the page's start-up commands
//                        include the meeting list, drawn before the probe speaks
//   settled_list_ms      (each launch) the list reloaded and drawn once more after the
//                        start, as after a change: goal for a library in place, start
//                        to list drawn within 1.2 x (empty start + settled list)
//   DesktopListBesideFloor
//                        the same window and library as warm_10k_meetings, from start
//                        to the meeting list's first rows drawn, beside its floor: a
//                        plain document for the page that asks for the list through the
//                        page's own bridge module and draws the items the app's list
//                        draws at once (bench/floor_rows.js). One launch of each per
//                        repetition, the floor's first, so both meet the same load of
//                        the machine; counters floor_ms and app_to_floor (goal: at most
//                        1.25)
//   DesktopIdle          with the window shown and nothing to do, for 60 s: CPU time of
//                        every process of the program (the web view's helpers too) as a
//                        share of one core, and their resident memory at the end
// The page is the program's own, with a probe that says on the console when its
// start-up commands have answered. Each launch ends through the "quit" action.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "../tests/support/child_process.h"
#include "../tests/support/temp_dir.h"
#include "library_fixture.h"
#include "program_home.h"
#include "app/serve.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Session {
  testing::TempDir dir;
  std::unique_ptr<testing::ChildProcess> process;
  std::string display, bus;

  Session() {
    const fs::path file = dir / "session.env";
    process = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{TOVALMIE_SOURCE_DIR "/tests/shell/desktop_session.sh", file.string()},
        std::vector<testing::EnvChange>{}, dir / "session.txt");
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && !fs::exists(file)) std::this_thread::sleep_for(20ms);
    std::istringstream lines(read_file(file).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("DISPLAY=")) display = line.substr(8);
      if (line.starts_with("DBUS_SESSION_BUS_ADDRESS=")) bus = line.substr(25);
    }
  }
  ~Session() {
    process->signal(SIGTERM);
    process->wait(10s);
  }
};

Session& session() {
  static Session s;
  return s;
}

// The floor's page: the list through the bridge, a row per meeting, nothing else (its
// script a file of its own: the window's policy runs no inline script).
constexpr std::string_view kFloorPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tovalmie</title>
<script src="/floor_rows.js"></script>
<script type="module" src="/floor.js"></script></head><body></body></html>
)";
constexpr std::string_view kFloorScript = R"(import { invoke } from "/assets/bridge.js";
draw_floor_rows(await invoke("list_meetings"));
await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
console.log("BENCH listed");
console.log("BENCH answered");
console.log("BENCH relisted 0 ms");
)";

// A HOME with a fresh update check (no outside server is asked) and the fixture page,
// or the floor's page.
struct Home {
  testing::TempDir dir;
  explicit Home(bool floor = false) {
    prepare_program_home(dir.path());
    // The page itself, with a probe that speaks once start-up has its answers.
    fs::copy(TOVALMIE_SOURCE_DIR "/ui", dir / "page", fs::copy_options::recursive);
    fs::copy(TOVALMIE_BINARY_DIR "/page_built", dir / "page",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::string index = read_file(dir / "page/index.html").value_or("");
    index.insert(index.find("</head>"), "<script type=\"module\" src=\"/bench.js\"></script>\n");
    (void)write_file(dir / "page/index.html", floor ? std::string(kFloorPage) : index);
    if (floor) {
      (void)write_file(dir / "page/floor.js", kFloorScript);
      fs::copy_file(TOVALMIE_SOURCE_DIR "/bench/floor_rows.js", dir / "page/floor_rows.js");
    }
    // The probe says when the list's first rows are drawn; then, once start-up has its
    // answers, the list once more as the page reloads it after a change, drawn: the
    // settled list time.
    (void)write_file(dir / "page/bench.js",
                     "const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));\n"
                     "const drawn = new MutationObserver(() => {\n"
                     "  if (!document.querySelector(\"#meeting-list .meeting-row\")) return;\n"
                     "  drawn.disconnect();\n"
                     "  frame().then(() => console.log(\"BENCH listed\"));\n"
                     "});\n"
                     "drawn.observe(document, { childList: true, subtree: true });\n"
                     "async function settled() {\n"
                     "  console.log(\"BENCH answered\");\n"
                     "  const meetings = await import(\"/src/meetings.js\");\n"
                     "  const t0 = performance.now();\n"
                     "  await meetings.reload_meetings();\n"
                     "  await frame();\n"
                     "  console.log(`BENCH relisted ${Math.round(performance.now() - t0)} ms`);\n"
                     "}\n"
                     "const wait = () => document.body.dataset.ready === \"true\" ? settled() : setTimeout(wait, 5);\n"
                     "wait();\n");
  }
  std::vector<testing::EnvChange> env() const {
    // XDG_CACHE_HOME inside the HOME: Mesa's shader cache would otherwise stay in the
    // account's own home between runs, and a cold start would not be cold.
    return {{"HOME", (dir / "home").string()}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_STATE_HOME", std::nullopt},
            {"XDG_CACHE_HOME", (dir / "home" / ".cache").string()},  {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"DISPLAY", session().display},    {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", session().bus}, {"NO_AT_BRIDGE", "1"},
            // No sound server: keep the web view's audio sink from trying JACK.
            {"GST_PLUGIN_FEATURE_RANK", "jackaudiosink:NONE,jackaudiosrc:NONE"}};
  }
};

void quit(const Home&) {
  const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + session().bus +
                              "' gdbus call --session --dest app.tovalmie.desktop --object-path /app/tovalmie/desktop "
                              "--method org.gtk.Actions.Activate quit [] {} >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "quit failed\n");
}

// Seconds from start to the first answer (or to what `sign` says); negative when it
// never came.
double launch_once(const Home& home, std::unique_ptr<testing::ChildProcess>& program,
                   const std::string& sign = "BENCH answered") {
  const auto start = Clock::now();
  program = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{TOVALMIE_BINARY_DIR "/tovalmie", "--test-page=" + (home.dir / "page").string()},
      home.env(), home.dir / "out.txt");
  while (Clock::now() - start < 60s && program->running()) {
    if (program->output().find(sign) != std::string::npos)
      return std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// Milliseconds of the settled list the page reported after its start; negative when
// it never came.
double relist_ms(std::unique_ptr<testing::ChildProcess>& program) {
  const auto start = Clock::now();
  while (Clock::now() - start < 60s && program->running()) {
    const std::string out = program->output();
    if (const auto at = out.find("BENCH relisted "); at != std::string::npos)
      return std::atof(out.c_str() + at + std::string_view("BENCH relisted ").size());
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

void end(const Home& home, std::unique_ptr<testing::ChildProcess>& program) {
  quit(home);
  program->wait(20s);
  program.reset();
}

// The benchmark library of `meetings` meetings as the HOME's library.
void seed_library(const Home& home, int meetings) {
  fs::copy_file(library(meetings).dir / kMeetingLibraryFileName,
                home.dir / "home/.local/share/tovalmie" / kMeetingLibraryFileName, fs::copy_options::overwrite_existing);
}

void BM_DesktopLaunch(benchmark::State& state, bool warm, int meetings = 0) {
  std::unique_ptr<Home> home = std::make_unique<Home>();
  if (meetings > 0) seed_library(*home, meetings);
  std::unique_ptr<testing::ChildProcess> program;
  if (warm) {
    launch_once(*home, program);
    end(*home, program);
  }
  for (auto _ : state) {
    if (!warm) home = std::make_unique<Home>();
    const double seconds = launch_once(*home, program);
    if (seconds < 0) state.SkipWithError(("no answer: " + program->output()).c_str());
    state.SetIterationTime(std::max(seconds, 0.0));
    state.counters["settled_list_ms"] = relist_ms(program);
    end(*home, program);
  }
}

void BM_DesktopListBesideFloor(benchmark::State& state) {
  Home app;
  Home floor(true);
  std::unique_ptr<testing::ChildProcess> program;
  for (const Home* home : {&app, &floor}) {
    seed_library(*home, 10'000);
    launch_once(*home, program);
    end(*home, program);
  }
  for (auto _ : state) {
    const double floor_seconds = launch_once(floor, program, "BENCH listed");
    end(floor, program);
    const double app_seconds = launch_once(app, program, "BENCH listed");
    if (floor_seconds < 0 || app_seconds < 0) state.SkipWithError(("no list: " + program->output()).c_str());
    end(app, program);
    state.SetIterationTime(std::max(app_seconds, 0.0));
    state.counters["floor_ms"] = floor_seconds * 1000;
    state.counters["app_to_floor"] = app_seconds / floor_seconds;
  }
}

// The program's process and everything it started, by parent id.
std::vector<int> process_tree(int root) {
  std::map<int, int> parents;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      int parent = 0;
      rest >> state >> parent;
      parents[pid] = parent;
    }
    ::closedir(proc);
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, parent] : parents)
      if (parent == tree[i]) tree.push_back(pid);
  return tree;
}

// CPU ticks (user + system) and resident bytes of `pids`.
std::pair<double, double> usage(const std::vector<int>& pids) {
  double ticks = 0, rss = 0;
  for (int pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() > 22) {
      ticks += std::stod(fields[11]) + std::stod(fields[12]);  // utime, stime
      rss += std::stod(fields[21]) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    }
  }
  return {ticks, rss};
}

void BM_DesktopIdle(benchmark::State& state) {
  Home home;
  std::unique_ptr<testing::ChildProcess> program;
  for (auto _ : state) {
    if (launch_once(home, program) < 0) state.SkipWithError("no answer");
    std::this_thread::sleep_for(5s);  // let the page settle
    const auto tree = process_tree(program->pid());
    const auto [ticks_before, rss_before] = usage(tree);
    const auto start = Clock::now();
    std::this_thread::sleep_for(60s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto [ticks_after, rss_after] = usage(process_tree(program->pid()));
    state.counters["cpu_percent_of_core"] =
        100.0 * (ticks_after - ticks_before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    state.counters["rss_MB"] = rss_after / 1e6;
    state.counters["processes"] = static_cast<double>(tree.size());
    state.SetIterationTime(seconds);
    end(home, program);
  }
}

BENCHMARK_CAPTURE(BM_DesktopLaunch, cold, false)->Iterations(1)->Repetitions(5)->UseManualTime()
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DesktopLaunch, warm, true)->Iterations(1)->Repetitions(5)->UseManualTime()
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DesktopLaunch, warm_10k_meetings, true, 10'000)->Iterations(1)->Repetitions(5)->UseManualTime()
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopListBesideFloor)->Iterations(1)->Repetitions(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tovalmie
