/*
 * Checks the conversion of float blocks to 16 kHz against a slow reference that works the filter
 * out from its formula. The reference weighs up to 33 input samples around each output position,
 * and a seeded generator supplies repeatable noise. Further cases pin the table layout, the block
 * edges and the order of the per-thread table cache. Values are compared exactly, so the reference
 * must add its taps in the resampler's order.
 */
#include "audio/resampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace tovalmie {
namespace {

// The filter evaluated straight from its definition, for one output of a block.
double reference_tap(double x, double fc) {
  // At x = 0 the quotient would be 0 / 0, so its limit, 2 * fc, is used there.
  const double sinc = std::abs(x) < 1e-9 ? 2 * fc : std::sin(6.283185307179586 * fc * x) / (3.141592653589793 * x);
  // A Hann window that reaches zero at 17. A fraction below 1 keeps x from -16 to just under 17,
  // so the outermost taps still have weight.
  const double window = std::abs(x / 17) <= 1 ? 0.5 + 0.5 * std::cos(3.141592653589793 * x / 17) : 0.0;
  return sinc * window;
}

float reference_output(const std::vector<float>& in, std::uint32_t rate, std::uint64_t base, double fraction) {
  // Cutoff in cycles per input sample: 0.47 / 3 for 48000, but 0.47 for any rate up to 16000.
  const double fc = 0.47 * std::min(1.0, 16000.0 / rate);
  double acc = 0, den = 0;
  for (int m = 0; m < 33; ++m) {
    // Signed, because the first outputs reach back before the block: base 0 and m 0 give -16.
    const std::int64_t index = static_cast<std::int64_t>(base) - 16 + m;
    if (index < 0 || index >= static_cast<std::int64_t>(in.size())) continue;
    const double tap = reference_tap(fraction - (m - 16), fc);
    acc += tap * in[static_cast<std::size_t>(index)];
    den += tap;
  }
  // Dividing by the sum of the taps really used keeps the gain at one where an edge cuts some off.
  return std::abs(den) > 1e-12 ? static_cast<float>(acc / den) : 0.0f;
}

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::vector<float> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    // The top 24 bits less 2^23 fit a float exactly, giving values from -1 to just below 1.
    s = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
  }
  return v;
}

TEST(Resampler, TablesOfCommonRates) {
  const struct {
    std::uint32_t rate;
    std::uint32_t phases, step;
  } cases[] = {{48000, 1, 3}, {32000, 1, 2}, {24000, 2, 3}, {8000, 2, 1}, {44100, 160, 441}, {22050, 320, 441}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto table = make_resample_table(c.rate);
    ASSERT_TRUE(table);
    // Both numbers come from dividing by the gcd with 16000: 44100 has gcd 100, hence 160 phases
    // and a step of 441.
    EXPECT_EQ(table->phases, c.phases);
    EXPECT_EQ(table->step, c.step);
    EXPECT_EQ(table->output_rate, 16000u);
    EXPECT_EQ(table->taps.size(), c.phases * 33u);
  }
  EXPECT_FALSE(make_resample_table(44101)) << "gcd 1: no table";
  EXPECT_FALSE(make_resample_table(16008)) << "gcd 8: no table";
  EXPECT_FALSE(make_resample_table(0));
}

TEST(Resampler, OutputLengthsAndValuesMatchTheFilterDefinition) {
  const struct {
    std::uint32_t rate;
    std::size_t in, out;
  } cases[] = {
      {48000, 300, 100},      // one phase, output i centred on input 3i
      {44100, 44100, 16000},  // 160 phases
      {8000, 1000, 2000},     // up-sampling: n = 2 x input
      {44101, 4411, 1600},    // no table: taps computed per output
      {48000, 10, 3},         // edge path only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto in = noise(c.in, c.rate);
    const auto out = resample_to_16k(in, c.rate);
    ASSERT_EQ(out.size(), c.out);
    const double r = c.rate / 16000.0;
    const bool tabled = make_resample_table(c.rate) != nullptr;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Exact position: floor(i * rate / 16000) and its fraction.
      const std::uint64_t scaled = static_cast<std::uint64_t>(i) * c.rate;
      // For 44100 and i = 1, scaled is 44100, so base is 2 and fraction is 12100 / 16000 =
      // 0.75625.
      std::uint64_t base = scaled / 16000;
      double fraction = static_cast<double>(scaled % 16000) / 16000.0;
      // Rates without a table get their position in floating point; the integer form could round
      // the fraction differently and break the exact comparison.
      if (!tabled) {
        base = static_cast<std::uint64_t>(std::floor(r * static_cast<double>(i)));
        fraction = r * static_cast<double>(i) - static_cast<double>(base);
      }
      // Same taps, same order of additions: equal to the last bit.
      ASSERT_EQ(out[i], reference_output(in, c.rate, base, fraction)) << "output " << i;
    }
  }
}

// 0.25 is a power of two, so the weighted sum is exactly a quarter of the tap sum and the division
// restores it without rounding. At n = 10 each output lacks some of its 33 taps.
TEST(Resampler, AConstantStaysExactlyConstantAtTheEdgesToo) {
  for (std::uint32_t rate : {48000u, 44100u, 8000u, 44101u, 22050u, 96000u}) {
    SCOPED_TRACE(rate);
    for (std::size_t n : {10u, 33u, 1000u}) {
      const std::vector<float> in(n, 0.25f);
      const auto out = resample_to_16k(in, rate);
      ASSERT_FALSE(out.empty());
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.25f) << "n " << n << " output " << i;
    }
  }
}

TEST(Resampler, SixteenKilohertzIsAnExactCopyAndEmptyInputsGiveNothing) {
  const auto in = noise(123, 7);
  EXPECT_EQ(resample_to_16k(in, 16000), in);
  EXPECT_TRUE(resample_to_16k({}, 16000).empty());
  EXPECT_TRUE(resample_to_16k({}, 48000).empty());
  EXPECT_TRUE(resample_to_16k(in, 0).empty());
  EXPECT_TRUE(resample_to_16k(std::vector<float>(2, 0.5f), 48000).empty()) << "trunc(2 / 3) = 0 outputs";
}

TEST(Resampler, CacheKeepsTheFourMostRecentlyUsedTablesPerThread) {
  // A fresh thread starts with an empty cache.
  std::thread([] {
    const std::vector<float> block(100, 0.1f);
    auto use = [&](std::uint32_t rate) { resample_to_16k(block, rate); };
    EXPECT_TRUE(cached_resample_rates().empty());
    use(48000);
    use(44100);
    use(8000);
    use(32000);
    // Listed from the most to the least recently used.
    EXPECT_EQ(cached_resample_rates(), (std::vector<std::uint32_t>{32000, 8000, 44100, 48000}));
    use(44100);  // reuse moves it to the front
    EXPECT_EQ(cached_resample_rates(), (std::vector<std::uint32_t>{44100, 32000, 8000, 48000}));
    use(22050);  // a fifth rate evicts the least recently used
    EXPECT_EQ(cached_resample_rates(), (std::vector<std::uint32_t>{22050, 44100, 32000, 8000}));
    use(44101);  // no table: the cache is untouched
    use(16000);
    EXPECT_EQ(cached_resample_rates(), (std::vector<std::uint32_t>{22050, 44100, 32000, 8000}));
  }).join();
}

}  // namespace
}  // namespace tovalmie
