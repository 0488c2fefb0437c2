// CPU cost of a two-track recording driven through the commands, beside two
// `parecord` clients recording the same two sources at the same time, on a private
// sound server with sound playing into both and two other cores kept busy.
//
// Our recording: "start_meeting_recording" through the dispatcher, then the page's
// level poll ("get_meeting_audio_levels" every 120 ms) for two windows, then
// "stop_meeting_recording". In the first window the `parecord` pair uses the server's
// default fragments, in the second 20 ms ones. Counters:
// - `cpu_pct_of_one_core`: user + system time of this process (the two stream loops,
//   the pump, both writers and the level calls) over the wall time of the first window
//   (`cpu_pct_beside_20ms_pair`: the second window);
// - `*_dropped` (the goal is 0), `*_seconds` (what each track holds), `capture_failed`;
// - `levels_us_mean`, `levels_us_max`: time per level call; `levels_null`: calls that
//   found the library lock taken (the goal is 0 while nothing else runs);
//   `mic_level_repeated_pct`, `system_level_repeated_pct`: polls that read the same
//   level as the poll before (sound plays into both, so a fresh level differs each
//   time; the goal is near 0), `signal_age_max_s`: the largest `signal_age_seconds`
//   of either track seen by a poll.
// The `parecord` pair records the microphone source and the speakers' monitor as
// 16-bit files; its cost is read from /proc over the same window:
// `parecord_default_pct`, `parecord_20ms_pct`, and `ours_vs_parecord_default` (the
// goal: at most 1.2). `wakeups_per_s` (first window, all our threads) and
// `parecord_*_wakeups_per_s` count the times the threads were woken: on an idle
// capture path the cost follows them.
//
// Length of each window: TOVALMIE_BENCH_SECONDS (default 60).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <filesystem>
#include <thread>

#include "../tests/support/sound_server.h"
#include "app/commands.h"
#include "core/dispatcher.h"
#include "meeting/library.h"
#include "quiet_logging.h"
#include "settings/settings.h"

extern char** environ;

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
namespace t = testing;

double window_seconds() {
  const char* env = std::getenv("TOVALMIE_BENCH_SECONDS");
  return env != nullptr ? std::atof(env) : 60.0;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What the threads of a process ("self" or a pid) have used so far: seconds on a CPU
// (the scheduler's nanosecond count: /proc/{pid}/stat counts in ticks of 10 ms, too
// coarse for a client that uses a few tens of milliseconds in a window) and the times
// they went to sleep of their own accord, which is how often they were woken.
struct ThreadUse {
  double cpu_seconds = 0;
  double wakeups = 0;
};

ThreadUse process_thread_use(const std::string& pid) {
  ThreadUse use;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (schedstat >> ns) use.cpu_seconds += ns / 1e9;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) use.wakeups += std::atof(line.c_str() + 24);
  }
  return use;
}

ThreadUse clients_use(const std::vector<pid_t>& pids) {
  ThreadUse sum;
  for (pid_t pid : pids) {
    const ThreadUse one = process_thread_use(std::to_string(pid));
    sum.cpu_seconds += one.cpu_seconds;
    sum.wakeups += one.wakeups;
  }
  return sum;
}

pid_t spawn_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Processes that keep one core each busy until killed.
std::vector<pid_t> start_spinners(int count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      volatile std::uint64_t x = 0;
      while (true) x = x + 1;
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void stop_processes(const std::vector<pid_t>& pids, int sig = SIGKILL) {
  for (pid_t pid : pids) ::kill(pid, sig);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

// Sound into both sources for `seconds`, and two busy cores, for the length of a scope.
struct Load {
  std::vector<t::SoundProcess> players;
  std::vector<pid_t> spinners;

  bool start(t::SoundServer& server, double seconds) {
    (void)server.wake_sink(t::kSpeakersSink);
    // Not a whole number of periods per 100 ms block, so each block's level differs.
    auto voice = server.start_playing(t::kMicFeedSink,
                                      t::sine_wave(0.3f, 223.7, t::kTestMicRate, seconds, t::kTestMicChannels),
                                      t::kTestMicRate, t::kTestMicChannels);
    auto music =
        server.start_playing(t::kSpeakersSink, t::sine_wave(0.3f, 660.0, t::kSpeakersRate, seconds, 2), t::kSpeakersRate, 2);
    if (!voice || !music) return false;
    players = {*voice, *music};
    spinners = start_spinners(2);
    return true;
  }
  ~Load() {
    stop_processes(spinners);
    for (auto& player : players) {
      if (player.pid > 0) ::kill(player.pid, SIGKILL);
      player.wait();
    }
  }
};

std::shared_ptr<AppState> bench_state(const std::filesystem::path& data) {
  auto opened = open_meeting_library(data);
  if (!opened) return nullptr;
  Settings settings = default_settings();
  settings.recording_directory = (data / "recordings").string();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  return std::shared_ptr<AppState>(new AppState{.settings = Guarded<Settings>(std::move(settings)),
                                                .library = Guarded<LibraryState>(LibraryState{.db = std::move(opened->db)})});
#pragma GCC diagnostic pop
}

CommandReply call(const Dispatcher& dispatcher, std::string name, nlohmann::json args = nlohmann::json::object()) {
  auto answer = std::make_shared<std::promise<CommandReply>>();
  auto future = answer->get_future();
  CommandMessage message{name, std::move(args), [answer](CommandReply reply) { answer->set_value(std::move(reply)); }};
  if (!invoke_handler(dispatcher, std::move(message))) return std::unexpected("not registered: " + name);
  return future.get();
}

void BM_TwoTracksThroughCommands(benchmark::State& state) {
  quiet_logging();
  const double seconds = window_seconds();
  auto server = t::SoundServer::start();
  if (!server) return state.SkipWithError(("sound server: " + server.error()).c_str());

  for (auto _ : state) {
    t::TempDir dir;
    auto app = bench_state(dir.path());
    if (!app) return state.SkipWithError("the library could not open");
    Runtime runtime = make_runtime();
    Dispatcher dispatcher = make_dispatcher(runtime);
    Shell shell;  // events and tray changes go nowhere
    shell.emit = [](std::string_view, std::string_view) -> std::expected<void, std::string> { return {}; };
    shell.run_on_main = [](std::function<void()> task) { task(); };
    if (!register_commands(dispatcher, CommandContext{.shell = shell, .state = app}))
      return state.SkipWithError("the commands could not be registered");

    auto started = call(dispatcher, "start_meeting_recording", {{"title", "Bench"}});
    if (!started) return state.SkipWithError(started.error().c_str());
    Load load;
    if (!load.start(**server, 2 * seconds + 8.0)) return state.SkipWithError("the players could not start");
    std::this_thread::sleep_for(1s);  // past the start of the players

    // Two windows: in each, two parecord clients record the same two sources beside
    // ours (default fragments, then 20 ms ones), while the page's level poll runs.
    const std::string monitor = std::string(t::kSpeakersSink) + ".monitor";
    std::vector<double> call_us;
    int nulls = 0;
    std::vector<std::string> replies;  // read after the windows, so parsing them costs nothing here
    replies.reserve(static_cast<std::size_t>(2 * seconds / 0.12) + 8);
    double ours[2] = {0, 0}, pair[2] = {0, 0}, ours_wakeups[2] = {0, 0}, pair_wakeups[2] = {0, 0};
    const std::string fragments[2] = {"", "20"};
    for (int window = 0; window < 2; ++window) {
      std::vector<pid_t> clients;
      for (const auto& [device, name] :
           {std::pair{std::string(t::kTestMicSource), "mic"}, std::pair{monitor, "system"}}) {
        std::vector<std::string> args{"parecord", "--device=" + device, "--file-format=wav"};
        if (!fragments[window].empty()) args.push_back("--latency-msec=" + fragments[window]);
        args.push_back((dir / (std::string(name) + std::to_string(window) + ".wav")).string());
        clients.push_back(spawn_process(args));
      }
      if (std::ranges::count(clients, -1) > 0) return state.SkipWithError("parecord could not start");
      std::this_thread::sleep_for(1s);

      const ThreadUse pair_before = clients_use(clients);
      const ThreadUse ours_before = process_thread_use("self");
      const double cpu_before = cpu_seconds();
      const MonoTime wall_before = now_monotonic();
      for (auto next = std::chrono::steady_clock::now(); elapsed_seconds(wall_before, now_monotonic()) < seconds;) {
        const auto before = std::chrono::steady_clock::now();
        auto levels = call(dispatcher, "get_meeting_audio_levels");
        call_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
        if (levels && *levels == "null") ++nulls;
        if (levels && *levels != "null") replies.push_back(std::move(*levels));
        next += 120ms;
        std::this_thread::sleep_until(next);
      }
      const double cpu = cpu_seconds() - cpu_before;
      const ThreadUse ours_after = process_thread_use("self");
      const ThreadUse pair_after = clients_use(clients);
      const double wall = elapsed_seconds(wall_before, now_monotonic());
      stop_processes(clients, SIGINT);
      ours[window] = 100.0 * cpu / wall;
      pair[window] = 100.0 * (pair_after.cpu_seconds - pair_before.cpu_seconds) / wall;
      ours_wakeups[window] = (ours_after.wakeups - ours_before.wakeups) / wall;
      pair_wakeups[window] = (pair_after.wakeups - pair_before.wakeups) / wall;
      state.SetIterationTime(wall);
    }

    // The counters, read before the stop takes the session apart.
    std::shared_ptr<TrackStats> mic, system;
    std::uint32_t mic_rate = 1, system_rate = 1;
    {
      auto library = app->library.lock();
      if (library->active_recording) {
        mic = library->active_recording->microphone_writer->stats;
        mic_rate = library->active_recording->microphone_rate;
        system = library->active_recording->system->writer.stats;
        system_rate = library->active_recording->system->sample_rate;
      }
    }
    (void)call(dispatcher, "stop_meeting_recording");
    shutdown_runtime(runtime, 30s);
    if (!mic || !system) return state.SkipWithError("the recording was gone before its stop");

    state.counters["cpu_pct_of_one_core"] = ours[0];
    state.counters["parecord_default_pct"] = pair[0];
    state.counters["ours_vs_parecord_default"] = ours[0] / std::max(pair[0], 1e-9);
    state.counters["cpu_pct_beside_20ms_pair"] = ours[1];
    state.counters["parecord_20ms_pct"] = pair[1];
    state.counters["wakeups_per_s"] = ours_wakeups[0];
    state.counters["parecord_default_wakeups_per_s"] = pair_wakeups[0];
    state.counters["parecord_20ms_wakeups_per_s"] = pair_wakeups[1];
    state.counters["mic_dropped"] = static_cast<double>(mic->dropped_samples.load());
    state.counters["system_dropped"] = static_cast<double>(system->dropped_samples.load());
    state.counters["mic_seconds"] = static_cast<double>(mic->written_samples.load()) / mic_rate;
    state.counters["system_seconds"] = static_cast<double>(system->written_samples.load()) / system_rate;
    state.counters["capture_failed"] = mic->capture_failed.load() || system->capture_failed.load() ? 1 : 0;
    double sum = 0;
    for (double us : call_us) sum += us;
    state.counters["levels_us_mean"] = call_us.empty() ? 0 : sum / static_cast<double>(call_us.size());
    state.counters["levels_us_max"] = call_us.empty() ? 0 : *std::ranges::max_element(call_us);
    state.counters["levels_null"] = nulls;
    state.counters["levels_calls"] = static_cast<double>(call_us.size());
    int polls_compared = 0, mic_repeats = 0, system_repeats = 0;
    double signal_age_max = 0;
    std::optional<std::pair<double, double>> last_levels;
    for (const std::string& reply : replies) {
      const auto read = nlohmann::json::parse(reply);
      const std::pair now{read["microphone"].get<double>(), read["system_audio"].get<double>()};
      if (last_levels) {
        ++polls_compared;
        mic_repeats += now.first == last_levels->first;
        system_repeats += now.second == last_levels->second;
      }
      last_levels = now;
      for (const char* track : {"microphone_health", "system_health"}) {
        const auto& age = read[track]["signal_age_seconds"];
        if (age.is_number()) signal_age_max = std::max(signal_age_max, age.get<double>());
      }
    }
    const double compared = std::max(polls_compared, 1);
    state.counters["mic_level_repeated_pct"] = 100.0 * mic_repeats / compared;
    state.counters["system_level_repeated_pct"] = 100.0 * system_repeats / compared;
    state.counters["signal_age_max_s"] = signal_age_max;
  }
}
BENCHMARK(BM_TwoTracksThroughCommands)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tovalmie
