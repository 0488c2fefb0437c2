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

#include "onnx/runtime.h"
#include "parakeet.h"
#include "transcribe.h"
#include "util/log.h"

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

// Log lines go nowhere: their cost still counts, their text would only bury the table.
void quiet_logging() {
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  LogSinkConfig config;
  config.file = "/dev/null";
  config.stdout_fd = null_fd;
  if (!install_log_sink(std::move(config))) std::fprintf(stderr, "could not silence logging\n");
}

void report(benchmark::State& state, std::uint64_t runtime_ns, std::uint64_t call_ns, std::uint64_t runs) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["call_ms"] = static_cast<double>(call_ns) / iterations / 1e6;
  state.counters["runtime_ms"] = static_cast<double>(runtime_ns) / iterations / 1e6;
  state.counters["outside_pct"] = 100.0 * static_cast<double>(call_ns - runtime_ns) / static_cast<double>(call_ns);
  state.counters["runs"] = static_cast<double>(runs) / iterations;
}

void BM_TranscribeSamples20s(benchmark::State& state, const char* folder) {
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
    auto text = transcribe_samples(manager, samples);
    const auto end = std::chrono::steady_clock::now();
    if (!text) {
      state.SkipWithError(text.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(text);
    const onnx::RunStats after = onnx::thread_run_stats();
    runtime_ns += after.nanoseconds - before.nanoseconds;
    runs += after.runs - before.runs;
    call_ns += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
  }
  report(state, runtime_ns, call_ns, runs);
}
BENCHMARK_CAPTURE(BM_TranscribeSamples20s, level, "level")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_TranscribeSamples20s, level_wide, "level-wide")->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ParakeetRunner20s(benchmark::State& state, const char* folder) {
  quiet_logging();
  TranscriptionManager manager;
  manager.model_dir = std::string(TOVALMIE_TEST_MODELS_DIR) + "/" + folder;
  if (auto loaded = ensure_model_loaded(manager, false); !loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  ParakeetModel& model = std::get<ParakeetModel>(*manager.loaded_engine);
  const std::vector<float> samples = window();
  std::uint64_t runtime_ns = 0, call_ns = 0, runs = 0;
  for (auto _ : state) {
    RefusalSlot slot;
    const onnx::RunStats before = onnx::thread_run_stats();
    const auto start = std::chrono::steady_clock::now();
    auto text = parakeet_tdt_transcribe(model, samples, nullptr, slot);
    const auto end = std::chrono::steady_clock::now();
    if (!text) {
      state.SkipWithError(text.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(text);
    const onnx::RunStats after = onnx::thread_run_stats();
    runtime_ns += after.nanoseconds - before.nanoseconds;
    runs += after.runs - before.runs;
    call_ns += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
  }
  report(state, runtime_ns, call_ns, runs);
}
BENCHMARK_CAPTURE(BM_ParakeetRunner20s, level, "level")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_ParakeetRunner20s, level_wide, "level-wide")->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace tovalmie
