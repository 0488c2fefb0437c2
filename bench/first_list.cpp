// The first meeting list after a start, beside a settled one, as a user meets them: the
// program started with `--serve` on a HOME whose library of 10,000 or 100,000 meetings
// (20 segments each) is in place before the start, each meeting with its folder and
// transcript.txt as the program left them, and a page that connects as soon as the
// bridge is up and asks for the list first.
//   FirstList/N   from the start to the first list read whole (the time reported)
//     bridge_up_ms      from the start to the bridge file
//     first_list_ms     from asking for the first list to its last byte
//     settling_ms       from the first list read until the program is idle (the work
//                       start-up leaves until then: the meeting folders' pass)
//     settled_list_ms   the same as first_list_ms once it is idle (median of 3)
//     first_to_settled  first_list_ms / settled_list_ms (goal at 100k: at most 1.5)
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/child_process.h"
#include "../tests/support/temp_dir.h"
#include "app/serve.h"
#include "library_fixture.h"
#include "page_socket.h"
#include "program_home.h"
#include "util/fs.h"
#include "util/json.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A HOME holding the benchmark library of `meetings` with a folder per meeting.
struct Home {
  testing::TempDir dir;
  fs::path data = prepare_program_home(dir.path());

  explicit Home(int meetings) {
    fs::create_directories(data / "meetings");
    const fs::path file = data / kMeetingLibraryFileName;
    fs::copy_file(library(meetings).dir / kMeetingLibraryFileName, file);
    // The fixture's folders moved into this HOME, under names that are not the ids (as
    // the program names them), each with its transcript: nothing left to maintain.
    auto db = Connection::open(file.string(), SQLITE_OPEN_READWRITE);
    if (!db) throw std::runtime_error(db.error().message);
    const std::string from = "/home/user/.local/share/tovalmie/meetings/meeting-";
    const std::string to = (data / "meetings/Meeting ").string();
    check(run_statement(*db,
                        "UPDATE meetings SET microphone_path = replace(microphone_path, ?1, ?2), "
                        "system_audio_path = replace(system_audio_path, ?1, ?2), "
                        "mixed_audio_path = replace(mixed_audio_path, ?1, ?2)",
                        from, to));
    for (int m = 0; m < meetings; ++m) {
      const fs::path folder = fmt::format("{}{:05}", to, m);
      fs::create_directory(folder);
      ::chmod(folder.c_str(), 0700);
      (void)write_file(folder / "transcript.txt", "");
    }
  }

  std::vector<testing::EnvChange> env() const {
    return {{"HOME", (dir / "home").string()},      {"XDG_DATA_HOME", std::nullopt},
            {"XDG_STATE_HOME", std::nullopt},       {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_CACHE_HOME", std::nullopt},       {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {std::string(kBridgeFileVariable), (dir / "bridge.json").string()}};
  }
};

// One start: the times of the counters above, in milliseconds; empty when the program
// never served.
struct Start {
  double bridge_up = 0, first_list_read = 0, first_list = 0, settling = 0, settled_list = 0;
};

// CPU time (user + system, in clock ticks) the process has used.
long cpu_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// Until the process is idle: under a tenth of a core over a quarter of a second.
void wait_until_idle(const testing::ChildProcess& program) {
  const long quarter_second = ::sysconf(_SC_CLK_TCK) / 4;
  for (long before = cpu_ticks(program.pid());;) {
    std::this_thread::sleep_for(250ms);
    const long now = cpu_ticks(program.pid());
    if ((now - before) * 10 < quarter_second || !program.running()) return;
    before = now;
  }
}

std::optional<Start> start_once(const Home& home) {
  fs::remove(home.dir / "bridge.json");
  const auto spawned = Clock::now();
  testing::ChildProcess program({TOVALMIE_BINARY_DIR "/tovalmie", "--serve"}, home.env(), home.dir / "out.txt");
  std::optional<nlohmann::json> bridge;
  while (!bridge && program.running() && Clock::now() - spawned < 300s) {
    if (auto text = read_file(home.dir / "bridge.json"))
      if (auto value = parse_json_value(*text)) bridge = *value;
    if (!bridge) std::this_thread::sleep_for(1ms);
  }
  if (!bridge) return std::nullopt;
  Start start{.bridge_up = ms_since(spawned)};
  const auto port = (*bridge)["port"].get<std::uint16_t>();
  const std::string host = fmt::format("127.0.0.1:{}", port);
  testing::RawConnection socket(port);
  if (!socket.upgrade(host, fmt::format("tovalmie_{}={}", port, (*bridge)["token"].get<std::string>()),
                      "http://" + host))
    return std::nullopt;
  auto asked = Clock::now();
  list_meetings_over(socket, 1);
  start.first_list = ms_since(asked);
  start.first_list_read = ms_since(spawned);
  const auto listed = Clock::now();
  wait_until_idle(program);
  start.settling = ms_since(listed);
  std::vector<double> settled;
  for (std::uint64_t id = 2; id <= 4; ++id) {
    asked = Clock::now();
    list_meetings_over(socket, id);
    settled.push_back(ms_since(asked));
  }
  std::ranges::sort(settled);
  start.settled_list = settled[1];
  program.signal(SIGTERM);
  program.wait(60s);
  return start;
}

void BM_FirstList(benchmark::State& state) {
  Home home(static_cast<int>(state.range(0)));
  // Once before timing: the file system's cache holds the library, as after a restart.
  if (!start_once(home)) state.SkipWithError("the program did not serve");
  for (auto _ : state) {
    auto start = start_once(home);
    if (!start) {
      state.SkipWithError("the program did not serve");
      break;
    }
    state.SetIterationTime(start->first_list_read / 1000.0);
    state.counters["bridge_up_ms"] = start->bridge_up;
    state.counters["first_list_ms"] = start->first_list;
    state.counters["settling_ms"] = start->settling;
    state.counters["settled_list_ms"] = start->settled_list;
    state.counters["first_to_settled"] = start->first_list / start->settled_list;
  }
}
BENCHMARK(BM_FirstList)->Arg(10'000)->Arg(100'000)->Iterations(1)->Repetitions(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovalmie
