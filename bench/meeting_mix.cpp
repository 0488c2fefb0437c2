// Rebuilding "meeting.wav" from a one-hour meeting: two 48 kHz mono tracks (about
// 346 MB each) mixed into 16 kHz. The goal is under 10 s for the rebuild. The gain
// passes that processing runs right before it are measured too, and then both
// together, since together they are what a user waits for.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <unistd.h>

#include "audio/wav.h"
#include "core/shell.h"
#include "processing/mixing.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kSeconds = 3600;

tovalmie::Meeting one_hour_meeting() {
  tovalmie::Meeting meeting;
  meeting.id = "bench";
  meeting.duration_seconds = kSeconds;
  return meeting;
}
// A namespace-scope constant, so it is built before main and both rebuild benchmarks pass the same
// record; only its id and duration are set, the rest keeps its defaults.
const tovalmie::Meeting kMeeting = one_hour_meeting();

// Speech-like tracks: bursts of tones with noise, the two sides taking turns.
void write_track(const fs::path& path, double phase_shift) {
  auto writer = tovalmie::create_wav_writer(path, {.channels = 1, .sample_rate = kRate}).value();
  // One second of samples is reused for the whole hour, so writing a track needs 96 kB of sample
  // buffer.
  std::vector<std::int16_t> second(kRate);
  // A shift of 0.0 seeds the noise with 7 and a shift of 3.0 with 3007, so the two tracks carry
  // different noise but come out the same on every run.
  std::uint32_t noise = 7u + static_cast<std::uint32_t>(phase_shift * 1000);
  for (std::uint32_t s = 0; s < kSeconds; ++s) {
    // With shift 0.0, seconds 0 to 2 are loud and 3 to 5 quiet; with shift 3.0, second 0 gives 3.0
    // and is quiet, second 3 wraps to 0.0 and is loud. One side thus talks while the other rests.
    const double loudness = std::fmod(s + phase_shift, 6.0) < 3.0 ? 0.2 : 0.01;
    for (std::uint32_t i = 0; i < kRate; ++i) {
      // Time counts from the start of the track, not of the second, so the tone runs on without a
      // jump where one buffer ends and the next begins.
      const double t = s + static_cast<double>(i) / kRate;
      noise = noise * 1664525u + 1013904223u;
      // The tone is 180 Hz for shift 0.0 and 300 Hz for 3.0. The top 24 bits of the noise scale to
      // between -0.005 and 0.005, so the sum stays within 0.205 and the cast below cannot
      // overflow.
      const double x = loudness * std::sin(2 * std::numbers::pi * (180 + 40 * phase_shift) * t) +
                       0.01 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5);
      second[i] = static_cast<std::int16_t>(x * 32767.0);
    }
    if (!tovalmie::write_wav_samples(writer, second)) std::abort();
  }
  if (!tovalmie::finalize_wav_writer(writer)) std::abort();
}

// Owns the temporary folder with both input tracks and the mix target. Distinct from
// tovalmie::Meeting, which is the record handed to the rebuild.
struct Meeting {
  fs::path folder;
  fs::path microphone, system, target;

  Meeting() {
    std::string pattern = (fs::temp_directory_path() / "tovalmie-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the folder name must be taken from the string
    // after this call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    microphone = folder / "microphone.wav";
    system = folder / "system-audio.wav";
    target = folder / "meeting.wav";
    write_track(microphone, 0.0);
    write_track(system, 3.0);
  }
  ~Meeting() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// Writes the tracks on first use and shares them between the benchmarks, so callers fetch it
// before their timed loop to keep that cost out of the figures.
Meeting& meeting() {
  static Meeting m;
  return m;
}

tovalmie::Shell quiet_shell() {
  tovalmie::Shell shell;
  shell.emit = [](std::string_view, std::string_view) -> std::expected<void, std::string> { return {}; };
  // Runs the task at once on the calling thread, as no main loop is running here to hand it to.
  shell.run_on_main = [](std::function<void()> task) { task(); };
  return shell;
}

void BM_RebuildMeetingMixOneHour(benchmark::State& state) {
  auto& m = meeting();
  const auto shell = quiet_shell();
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    auto done = tovalmie::rebuild_meeting_mix(kMeeting, m.microphone, m.system, m.target, 1.5f, 0.8f,
                                              cancel, shell);
    if (!done) state.SkipWithError(done.error().c_str());
  }
}

void BM_TrackGainsOneHour(benchmark::State& state) {
  auto& m = meeting();
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovalmie::track_normalisation_gain(m.microphone, cancel));
    benchmark::DoNotOptimize(tovalmie::track_normalisation_gain(m.system, cancel));
  }
}

void BM_GainsAndRebuildOneHour(benchmark::State& state) {
  auto& m = meeting();
  const auto shell = quiet_shell();
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    const float mic = tovalmie::track_normalisation_gain(m.microphone, cancel).value();
    const float sys = tovalmie::track_normalisation_gain(m.system, cancel).value();
    auto done = tovalmie::rebuild_meeting_mix(kMeeting, m.microphone, m.system, m.target, mic, sys, cancel,
                                              shell);
    if (!done) state.SkipWithError(done.error().c_str());
  }
}

BENCHMARK(BM_RebuildMeetingMixOneHour)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_TrackGainsOneHour)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_GainsAndRebuildOneHour)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
