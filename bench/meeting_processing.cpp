// A whole processing run of a one-hour meeting: two 48 kHz mono tracks (about 346 MB
// each) repaired, levelled and mixed into "meeting.wav", transcribed in 180 windows,
// notes extracted and everything stored. The goal is under 15 s on one core for the
// processing overhead: everything but the speech runtime's inference.
//
// The speech engine is the tiny level-driven test model, so inference is cheap but not
// free: BM_MixInferenceOneHour times only the engine calls on the same windows, and the
// overhead is the full run minus that figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "audio/wav.h"
#include "core/state.h"
#include "meeting/jobs.h"
#include "meeting/library.h"
#include "processing/mixing.h"
#include "processing/processing.h"
#include "quiet_logging.h"
#include "settings/settings.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kSeconds = 3600;
constexpr std::size_t kWordSamples = 2400;  // one word of the level model at 48 kHz

// The two sides take turns of 3 s; while one talks it says a word (50 ms at level 0.1
// or 0.2) every 0.4 s, about the pace of speech, over faint noise.
void write_track(const fs::path& path, bool second_side) {
  auto writer = create_wav_writer(path, {.channels = 1, .sample_rate = kRate}).value();
  std::vector<std::int16_t> second(kRate);
  std::uint32_t noise = second_side ? 11u : 7u;
  const double level = second_side ? 0.2 : 0.1;
  for (std::uint32_t s = 0; s < kSeconds; ++s) {
    const bool talking = ((s / 3) % 2 == 0) != second_side;
    for (std::uint32_t i = 0; i < kRate; ++i) {
      noise = noise * 1664525u + 1013904223u;
      const bool word = talking && (i % (kRate * 2 / 5)) < kWordSamples;
      const double x = (word ? level : 0.0) + 0.002 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5);
      second[i] = static_cast<std::int16_t>(x * 32767.0);
    }
    if (!write_wav_samples(writer, second)) std::abort();
  }
  if (!finalize_wav_writer(writer)) std::abort();
}


// A library in a temporary data folder holding one recorded one-hour meeting, and the
// state that processing runs against, with the level model and ample memory.
struct Fixture {
  fs::path data;
  Meeting meeting;
  std::shared_ptr<AppState> app;

  Fixture() {
    quiet_logging();
    std::string pattern = (fs::temp_directory_path() / "tovalmie-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    data = pattern;
    const fs::path folder = data / "2025-03-04 0930 Long meeting";
    fs::create_directories(folder);
    meeting.id = "bench";
    meeting.title = "Long meeting";
    meeting.status = "processing";
    meeting.started_at = meeting.created_at = "2025-03-04T09:30:00+00:00";
    meeting.duration_seconds = kSeconds;
    meeting.microphone_path = (folder / "microphone.wav").string();
    meeting.system_audio_path = (folder / "system-audio.wav").string();
    write_track(meeting.microphone_path, false);
    write_track(meeting.system_audio_path, true);

    auto opened = open_meeting_library(data).value();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    app = std::shared_ptr<AppState>(new AppState{.settings = Guarded<Settings>(default_settings()),
                                                 .library = Guarded<LibraryState>(LibraryState{.db = std::move(opened.db)})});
#pragma GCC diagnostic pop
    {
      auto engine = app->engine->lock();
      engine->model_dir = std::string(TOVALMIE_TEST_MODELS_DIR) + "/level";
      engine->make_memory_probe = [] {
        return [] { return MemoryReading{64ull << 30, MemoryPressure::Normal}; };
      };
    }
    auto library = app->library.lock();
    const auto& m = meeting;
    if (!run_statement(library->db,
                       "INSERT INTO meetings (id, title, status, started_at, duration_seconds, microphone_path, "
                       "system_audio_path, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       m.id, m.title, m.status, m.started_at, m.duration_seconds, m.microphone_path,
                       m.system_audio_path, m.created_at))
      std::abort();
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(data, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Shell quiet_shell() {
  Shell shell;
  shell.emit = [](std::string_view, std::string_view) -> std::expected<void, std::string> { return {}; };
  shell.run_on_main = [](std::function<void()> task) { task(); };
  return shell;
}

void BM_ProcessMeetingOneHour(benchmark::State& state) {
  auto& f = fixture();
  const Shell shell = quiet_shell();
  for (auto _ : state) {
    state.PauseTiming();
    if (!mark_meeting_processing(f.app->library.lock()->db, f.meeting.id)) std::abort();
    state.ResumeTiming();
    auto processed = process_meeting(f.meeting, *f.app, shell, false);
    if (!processed || processed->status != "ready")
      state.SkipWithError(processed ? processed->processing_error.value_or("not ready").c_str()
                                    : processed.error().c_str());
    else
      state.counters["words"] = static_cast<double>(std::count(processed->transcript.begin(),
                                                               processed->transcript.end(), ' ') + 1);
  }
}

// The engine calls alone on the 180 windows of the mix the run above left behind.
void BM_MixInferenceOneHour(benchmark::State& state) {
  auto& f = fixture();
  const fs::path mix = fs::path(f.meeting.microphone_path).parent_path() / "meeting.wav";
  auto engine = f.app->engine->lock();
  if (!ensure_model_loaded(*engine, false)) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    auto reader = open_wav_reader(mix);
    if (!reader) std::abort();
    for (;;) {
      auto window = read_track_chunk(*reader, std::size_t{16000} * 20).value();
      if (window.empty()) break;
      state.ResumeTiming();
      benchmark::DoNotOptimize(transcribe_samples(*engine, window));
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  unload_model(*engine);
}

BENCHMARK(BM_ProcessMeetingOneHour)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_MixInferenceOneHour)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
}  // namespace tovalmie
