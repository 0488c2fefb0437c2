// CPU cost of a recording's capture side: both tracks (microphone and system audio)
// recording for a while from a private sound server, with sound playing into both and
// two other cores kept busy by spinning processes.
//
// Reported counters: `cpu_pct_of_one_core` (user + system time of this process, which
// holds the two stream loops, the pump and both writers, over the wall time), the
// samples each track lost (`*_dropped`, the goal is 0) and the seconds each track holds.
// The sound server, the players and the spinners are other processes and not counted.
//
// Length: TOVALMIE_BENCH_SECONDS (default 60).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "../tests/support/sound_server.h"
#include "audio/microphone.h"
#include "audio/system_audio.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
namespace t = testing;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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

void stop_processes(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

void BM_TwoTracksRecording(benchmark::State& state) {
  const char* env = std::getenv("TOVALMIE_BENCH_SECONDS");
  const double seconds = env != nullptr ? std::atof(env) : 60.0;
  auto server = t::SoundServer::start();
  if (!server) return state.SkipWithError(("sound server: " + server.error()).c_str());

  for (auto _ : state) {
    t::TempDir dir;
    auto mic_level = make_level_cell();
    auto system_level = make_level_cell();
    const MonoTime start = now_monotonic();
    auto mic = start_microphone_capture(std::nullopt, dir / "microphone.wav", mic_level, start);
    if (!mic) return state.SkipWithError(mic.error().c_str());
    auto system = start_system_audio_capture(dir / "system-audio.wav", system_level, start);
    if (!system) return state.SkipWithError(system.error().c_str());
    (void)(*server)->wake_sink(t::kSpeakersSink);

    // Sound on both tracks for the whole run, and two cores taken.
    const double play_seconds = seconds + 2.0;
    auto voice = (*server)->start_playing(t::kMicFeedSink,
                                          t::sine_wave(0.3f, 220.0, t::kTestMicRate, play_seconds, t::kTestMicChannels),
                                          t::kTestMicRate, t::kTestMicChannels);
    auto music =
        (*server)->start_playing(t::kSpeakersSink, t::sine_wave(0.3f, 660.0, t::kSpeakersRate, play_seconds, 2),
                                 t::kSpeakersRate, 2);
    if (!voice || !music) return state.SkipWithError("the players could not start");
    const auto spinners = start_spinners(2);

    const double cpu_before = cpu_seconds();
    const MonoTime wall_before = now_monotonic();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = elapsed_seconds(wall_before, now_monotonic());

    stop_system_audio_pump(*system, 500ms);
    mic->stream.stream.reset();
    (void)join_track_writer(mic->writer);
    (void)join_track_writer(system->writer);
    system->pump_thread.take().join();
    stop_processes(spinners);
    stop_processes({voice->pid, music->pid});
    voice->pid = music->pid = -1;

    state.SetIterationTime(wall);
    const TrackStats& m = *mic->writer.stats;
    const TrackStats& s = *system->writer.stats;
    state.counters["cpu_pct_of_one_core"] = 100.0 * cpu / wall;
    state.counters["mic_dropped"] = static_cast<double>(m.dropped_samples.load());
    state.counters["system_dropped"] = static_cast<double>(s.dropped_samples.load());
    state.counters["mic_seconds"] = static_cast<double>(m.written_samples.load()) / mic->sample_rate;
    state.counters["system_seconds"] = static_cast<double>(s.written_samples.load()) / system->sample_rate;
    state.counters["capture_failed"] = m.capture_failed.load() || s.capture_failed.load() ? 1 : 0;
  }
}
BENCHMARK(BM_TwoTracksRecording)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tovalmie
