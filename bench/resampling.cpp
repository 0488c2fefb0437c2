// Speed of resample_to_16k on the 20-second blocks that mixing and transcription hand
// it, with libsoxr at its high-quality setting resampling the same blocks in the same
// run as the yardstick. Both run on one thread. The "realtime" counter is seconds of
// audio per second of work; the goal for ours is 1,000 or more.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <soxr.h>

#include "audio/resampling.h"

namespace {

constexpr double kBlockSeconds = 20.0;

// A speech-like test block: a few tones under a slowly varying envelope, plus noise.
std::vector<float> test_block(std::uint32_t rate) {
  std::vector<float> v(static_cast<std::size_t>(kBlockSeconds * rate));
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
    noise = noise * 1664525u + 1013904223u;
    const double n = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.05;
    v[i] = static_cast<float>(envelope * (0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                                          0.1 * std::sin(2 * std::numbers::pi * 1900 * t)) + n);
  }
  return v;
}

void set_realtime(benchmark::State& state) {
  state.counters["realtime"] =
      benchmark::Counter(kBlockSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ResampleTo16k(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto block = test_block(rate);
  for (auto _ : state) {
    auto out = tovalmie::resample_to_16k(block, rate);
    benchmark::DoNotOptimize(out.data());
  }
  set_realtime(state);
}

// One soxr call per block, as each of our calls treats its block as complete.
void BM_SoxrHighQuality(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto block = test_block(rate);
  std::vector<float> out(static_cast<std::size_t>(kBlockSeconds * 16000) + 64);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  for (auto _ : state) {
    std::size_t done = 0;
    soxr_error_t error = soxr_oneshot(rate, 16000, 1, block.data(), block.size(), nullptr, out.data(), out.size(),
                                      &done, &io, &quality, &runtime);
    if (error != nullptr) {
      state.SkipWithError(error);
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_realtime(state);
}

BENCHMARK(BM_ResampleTo16k)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxrHighQuality)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);

}  // namespace
