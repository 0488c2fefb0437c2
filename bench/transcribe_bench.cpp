// Time of one 20-second window through the engine holder and through the bare runner,
// split into the time inside ONNX Runtime's runs and everything else (copies, tensor
// set-up, the decoding loop, clean-up, the memory gate, the watchdog thread, logging).
// Runs the level-driven test models: "level" has tiny sessions, so fixed per-step costs
// weigh much more than with a real model; "level-wide" has a real model's widths (1,024
// values a frame, 8,198 logits, states of [2, 1, 640], one joint product a step).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "onnx/runtime.h"
#include "quiet_logging.h"
#include "speech/parakeet.h"
#include "speech/transcribe.h"

namespace tovalmie {
namespace {

constexpr std::size_t kWindowSamples = 20 * 16000;

// Blocks of 800 samples at the levels the model reads as "hello", "world", "," and
// silence, in turn.
std::vector<float> window() {
  const float levels[] = {0.1f, 0.2f, 0.3f, 0.0f};
  std::vector<float> samples(kWindowSamples);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = levels[(i / 800) % 4];
  return samples;
}


// Loads the model of `folder` and times `call` (the whole call, and the runtime's runs
// inside it) once per iteration; `call` returns an error text or "".
void measure(benchmark::State& state, const char* folder,
             const std::function<std::string(TranscriptionManager&, std::span<const float>)>& call) {
  quiet_logging();
  TranscriptionManager manager;
  manager.model_dir = std::string(TOVALMIE_TEST_MODELS_DIR) + "/" + folder;
  if (auto loaded = ensure_model_loaded(manager, false); !loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  const std::vector<float> samples = window();
  std::uint64_t runtime_ns = 0, call_ns = 0, runs = 0;
  for (auto _ : state) {
    const onnx::RunStats before = onnx::thread_run_stats();
    const auto start = std::chrono::steady_clock::now();
    const std::string error = call(manager, samples);
    const auto end = std::chrono::steady_clock::now();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    const onnx::RunStats after = onnx::thread_run_stats();
    runtime_ns += after.nanoseconds - before.nanoseconds;
    runs += after.runs - before.runs;
    call_ns += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["call_ms"] = static_cast<double>(call_ns) / iterations / 1e6;
  state.counters["runtime_ms"] = static_cast<double>(runtime_ns) / iterations / 1e6;
  state.counters["outside_pct"] = 100.0 * static_cast<double>(call_ns - runtime_ns) / static_cast<double>(call_ns);
  state.counters["runs"] = static_cast<double>(runs) / iterations;
}

// The engine holder: memory gate, watchdog thread, runner, trimming, log lines.
void BM_TranscribeSamples20s(benchmark::State& state, const char* folder) {
  measure(state, folder, [](TranscriptionManager& manager, std::span<const float> samples) {
    auto text = transcribe_samples(manager, samples);
    benchmark::DoNotOptimize(text);
    return text ? std::string() : text.error();
  });
}
BENCHMARK_CAPTURE(BM_TranscribeSamples20s, level, "level")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_TranscribeSamples20s, level_wide, "level-wide")->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The runner alone.
void BM_ParakeetRunner20s(benchmark::State& state, const char* folder) {
  measure(state, folder, [](TranscriptionManager& manager, std::span<const float> samples) {
    RefusalSlot slot;
    auto text = parakeet_tdt_transcribe(std::get<ParakeetModel>(*manager.loaded_engine), samples, nullptr, slot);
    benchmark::DoNotOptimize(text);
    return text ? std::string() : text.error().text;
  });
}
BENCHMARK_CAPTURE(BM_ParakeetRunner20s, level, "level")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_ParakeetRunner20s, level_wide, "level-wide")->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace tovalmie
