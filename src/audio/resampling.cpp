#include "audio/resampling.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace tovalmie {

namespace {

// The filter's constants, used exactly as written so that results do not depend on
// the math library's own value of pi.
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kCutoff = 0.47;
constexpr double kWindowHalfWidth = 17.0;
constexpr int kCentreTap = 16;
// A table pays off only when its rows are few; below this divisor taps are computed.
constexpr std::uint32_t kMinTableGcd = 16;
// Outputs computed side by side on the interior path: independent sums in flight.
constexpr std::size_t kLanes = 8;

double cutoff_for(std::uint32_t rate) {
  return kCutoff * std::min(1.0, static_cast<double>(kSpeechSampleRate) / static_cast<double>(rate));
}

// One tap at offset `x` input samples from the output position.
double tap_value(double x, double fc) {
  const double sinc = std::abs(x) < 1e-9 ? 2.0 * fc : std::sin(kTwoPi * fc * x) / (kPi * x);
  const double window = std::abs(x / kWindowHalfWidth) <= 1.0 ? 0.5 + 0.5 * std::cos(kPi * x / kWindowHalfWidth) : 0.0;
  return sinc * window;
}

std::uint32_t gcd(std::uint32_t a, std::uint32_t b) {
  while (b != 0) a = std::exchange(b, a % b);
  return a;
}

std::vector<std::shared_ptr<const ResampleTable>>& table_cache() {
  thread_local std::vector<std::shared_ptr<const ResampleTable>> cache;
  return cache;
}

// This thread's table for `rate`, moved to (or built at) the front of the cache.
std::shared_ptr<const ResampleTable> cached_table(std::uint32_t rate) {
  auto& cache = table_cache();
  auto found = std::find_if(cache.begin(), cache.end(), [rate](const auto& t) {
    return t->input_rate == rate && t->output_rate == kSpeechSampleRate;
  });
  if (found != cache.end()) {
    std::rotate(cache.begin(), found, found + 1);
    return cache.front();
  }
  auto table = make_resample_table(rate);
  if (cache.size() >= kResampleTableCacheSize) cache.pop_back();
  cache.insert(cache.begin(), table);
  return table;
}

// Output of one position through the edge path: only taps that meet the block count.
float edge_output(const double* taps, std::span<const float> in, std::int64_t first) {
  double acc = 0.0;
  double denominator = 0.0;
  const auto length = static_cast<std::int64_t>(in.size());
  for (int m = 0; m < kResampleTaps; ++m) {
    const std::int64_t index = first + m;
    if (index < 0 || index >= length) continue;
    acc += taps[m] * static_cast<double>(in[static_cast<std::size_t>(index)]);
    denominator += taps[m];
  }
  return std::abs(denominator) > 1e-12 ? static_cast<float>(acc / denominator) : 0.0f;
}

float finish(double acc, double sum) { return std::abs(sum) > 1e-12 ? static_cast<float>(acc / sum) : 0.0f; }

void resample_with_table(const ResampleTable& table, std::span<const float> in, std::span<float> out) {
  const std::uint64_t phases = table.phases;
  const auto length = static_cast<std::uint64_t>(in.size());
  // Output i sits at input position i * step / phases: base = its whole part, phase =
  // the numerator of its fraction. Both advance by step per output without a division.
  const std::uint64_t base_step = table.step / phases;
  const std::uint64_t phase_step = table.step % phases;
  std::uint64_t next_base = 0;
  std::uint64_t next_phase = 0;
  const auto advance = [&](std::uint64_t& base, std::uint64_t& phase) {
    base = next_base;
    phase = next_phase;
    next_base += base_step;
    next_phase += phase_step;
    if (next_phase >= phases) {
      next_phase -= phases;
      next_base += 1;
    }
  };
  const auto interior = [&](std::uint64_t base) { return base >= kCentreTap && base + 17 <= length; };

  std::size_t i = 0;
  // Leading edge: outputs whose window starts before the block.
  while (i < out.size() && next_base < kCentreTap) {
    std::uint64_t base = 0, phase = 0;
    advance(base, phase);
    out[i++] = edge_output(table.taps.data() + phase * kResampleTaps, in, static_cast<std::int64_t>(base) - kCentreTap);
  }
  // Interior, eight outputs at a time: eight independent sums, each still added in tap order.
  while (i + kLanes <= out.size()) {
    std::uint64_t base[kLanes];
    std::uint64_t phase[kLanes];
    const std::uint64_t saved_base = next_base, saved_phase = next_phase;
    for (std::size_t k = 0; k < kLanes; ++k) advance(base[k], phase[k]);
    if (!interior(base[kLanes - 1])) {
      next_base = saved_base;
      next_phase = saved_phase;
      break;
    }
    const double* t[kLanes];
    const float* x[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
      t[k] = table.taps.data() + phase[k] * kResampleTaps;
      x[k] = in.data() + (base[k] - kCentreTap);
    }
    double acc[kLanes] = {};
    for (int m = 0; m < kResampleTaps; ++m) {
      // Unrolled so that the sums stay in registers.
#pragma GCC unroll 8
      for (std::size_t k = 0; k < kLanes; ++k) acc[k] += t[k][m] * static_cast<double>(x[k][m]);
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[i + k] = finish(acc[k], table.tap_sums[phase[k]]);
    i += kLanes;
  }
  // The rest one by one, the trailing edge among them.
  for (; i < out.size(); ++i) {
    std::uint64_t base = 0, phase = 0;
    advance(base, phase);
    const double* taps = table.taps.data() + phase * kResampleTaps;
    const auto first = static_cast<std::int64_t>(base) - kCentreTap;
    if (interior(base)) {
      double acc = 0.0;
      for (int m = 0; m < kResampleTaps; ++m) acc += taps[m] * static_cast<double>(in[first + m]);
      out[i] = finish(acc, table.tap_sums[phase]);
    } else {
      out[i] = edge_output(taps, in, first);
    }
  }
}

// Rates without a table: the taps of each output are computed from its exact position.
void resample_direct(std::uint32_t rate, std::span<const float> in, std::span<float> out) {
  const double ratio = static_cast<double>(rate) / static_cast<double>(kSpeechSampleRate);
  const double fc = cutoff_for(rate);
  const auto length = static_cast<std::int64_t>(in.size());
  double taps[kResampleTaps];
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double position = ratio * static_cast<double>(i);
    const double base = std::floor(position);
    double sum = 0.0;
    for (int m = 0; m < kResampleTaps; ++m) {
      taps[m] = tap_value(position - base - static_cast<double>(m - kCentreTap), fc);
      sum += taps[m];
    }
    const auto first = static_cast<std::int64_t>(base) - kCentreTap;
    if (first >= 0 && first + kResampleTaps <= length) {
      double acc = 0.0;
      for (int m = 0; m < kResampleTaps; ++m) acc += taps[m] * static_cast<double>(in[first + m]);
      out[i] = finish(acc, sum);
    } else {
      out[i] = edge_output(taps, in, first);
    }
  }
}

}  // namespace

std::shared_ptr<const ResampleTable> make_resample_table(std::uint32_t input_rate) {
  if (input_rate == 0) return nullptr;
  const std::uint32_t g = gcd(input_rate, kSpeechSampleRate);
  if (g < kMinTableGcd) return nullptr;
  auto table = std::make_shared<ResampleTable>();
  table->input_rate = input_rate;
  table->step = input_rate / g;
  table->phases = kSpeechSampleRate / g;
  table->taps.resize(static_cast<std::size_t>(table->phases) * kResampleTaps);
  table->tap_sums.resize(table->phases);
  const double fc = cutoff_for(input_rate);
  for (std::uint32_t j = 0; j < table->phases; ++j) {
    const double fraction = static_cast<double>(j) / static_cast<double>(table->phases);
    double sum = 0.0;
    for (int m = 0; m < kResampleTaps; ++m) {
      const double tap = tap_value(fraction - static_cast<double>(m - kCentreTap), fc);
      table->taps[static_cast<std::size_t>(j) * kResampleTaps + m] = tap;
      sum += tap;
    }
    table->tap_sums[j] = sum;
  }
  return table;
}

std::vector<std::uint32_t> cached_resample_rates() {
  std::vector<std::uint32_t> rates;
  for (const auto& table : table_cache()) rates.push_back(table->input_rate);
  return rates;
}

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t input_rate) {
  if (input_rate == kSpeechSampleRate) return {samples.begin(), samples.end()};
  if (samples.empty() || input_rate == 0) return {};
  const double ratio = static_cast<double>(input_rate) / static_cast<double>(kSpeechSampleRate);
  const auto count = static_cast<std::size_t>(static_cast<double>(samples.size()) / ratio);
  std::vector<float> out(count);
  if (gcd(input_rate, kSpeechSampleRate) >= kMinTableGcd) {
    const auto table = cached_table(input_rate);
    resample_with_table(*table, samples, out);
  } else {
    resample_direct(input_rate, samples, out);
  }
  return out;
}

}  // namespace tovalmie
