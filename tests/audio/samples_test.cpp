/*
 * Pins the rules for turning 16-bit samples into floats and back, mixing channels down to mono and
 * measuring loudness. Tables of small cases fix the scaling and the edge values first. The buffer
 * versions are then held against plain per-sample loops written out in the test, and a last case
 * checks the cell that stores a level as the bits of a float.
 */
#include "audio/samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tovalmie {
namespace {

// The two formats scale differently. Signed samples are divided by 32767, so -32768 lands slightly
// below -1; unsigned ones are shifted by 32768 and divided by 32768, so 65535 stays just below 1.
TEST(SampleConversion, SixteenBitFormatsToFloat) {
  struct Case {
    const char* label;
    float got;
    float want;
  };
  const Case cases[] = {
      {"i16 full scale", i16_to_f32(32767), 1.0f},
      {"i16 most negative is not clamped", i16_to_f32(-32768), -32768.0f / 32767.0f},
      {"i16 zero", i16_to_f32(0), 0.0f},
      {"u16 zero is -1", u16_to_f32(0), -1.0f},
      {"u16 midpoint is silence", u16_to_f32(32768), 0.0f},
      {"u16 top", u16_to_f32(65535), 32767.0f / 32768.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(c.got, c.want) << c.label;

  const std::int16_t i16[] = {32767, -32768};
  EXPECT_EQ(convert_i16_samples(i16), (std::vector<float>{1.0f, -32768.0f / 32767.0f}));
  const std::uint16_t u16[] = {0, 32768};
  EXPECT_EQ(convert_u16_samples(u16), (std::vector<float>{-1.0f, 0.0f}));
}

// Each frame becomes the mean of the samples it really has: 0.3, 0.6 and 0.9 give 0.6, while a
// last frame holding only 0.7 stays 0.7 and is not divided by 3. A channel count of zero is
// treated like mono.
TEST(SampleConversion, DownmixToMono) {
  struct Case {
    const char* label;
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"stereo frames", {0.5f, -0.5f, 1.0f, 0.0f}, 2, {0.0f, 0.5f}},
      {"three channels, short last frame", {0.3f, 0.6f, 0.9f, -0.3f, -0.6f, -0.9f, 0.7f}, 3, {0.6f, -0.6f, 0.7f}},
      {"mono is a copy", {0.1f, -0.2f}, 1, {0.1f, -0.2f}},
      {"zero channels is a copy", {0.1f, -0.2f}, 0, {0.1f, -0.2f}},
      {"empty", {}, 2, {}},
  };
  for (const auto& c : cases) {
    const auto got = downmix_to_mono(c.in, c.channels);
    ASSERT_EQ(got.size(), c.want.size()) << c.label;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << c.label << " sample " << i;
  }
  // A frame of negative zeros stays negative zero: the sum starts from -0.0.
  const float zeros[] = {-0.0f, -0.0f};
  // The sign bit is read because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(downmix_to_mono(zeros, 2).at(0)));
}

// The buffer loops are branch-free and vectorised; they must give exactly what the
// per-sample rules give, at the awkward values and in a length that leaves a tail.
TEST(SampleConversion, BufferLoopsMatchThePerSampleRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float denormal = std::numeric_limits<float>::denorm_min();
  // The order matters: the checks on pcm[8] and pcm[10] below pick their values by position. With
  // the 21 sines the length is 37, which is no multiple of a vector width.
  std::vector<float> floats{nan,  -nan, inf,         -inf,     0.0f,      -0.0f,  1.0f,      -1.0f,
                            1.0000001f, -1.0000001f, 0.99999994f, denormal, -denormal, 0.5f, -0.5f, 1.0f / 32767.0f};
  for (int i = 0; i < 21; ++i) floats.push_back(std::sin(static_cast<float>(i)) * 1.3f);

  std::vector<std::int16_t> pcm(floats.size());
  track_samples_to_pcm16(floats, pcm);
  for (std::size_t i = 0; i < floats.size(); ++i) {
    const float x = floats[i];
    // NaN is sorted out first, since clamp would pass it on and its conversion to an integer is
    // undefined. Clamping to -1 makes -32767 the lowest result, even for minus infinity.
    const auto want = std::isnan(x) ? std::int16_t{0} : static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
    EXPECT_EQ(pcm[i], want) << "sample " << i << " = " << x;
    EXPECT_EQ(track_sample_to_pcm16(x), want) << "sample " << i << " = " << x;
  }
  EXPECT_EQ(pcm[8], 32767) << "just over full scale is clamped";
  EXPECT_EQ(pcm[10], 32766) << "just under full scale truncates";

  std::vector<std::int16_t> ints{-32768, -32767, -1, 0, 1, 12345, 32767};
  // The largest value is 29 * 2111 - 30000 = 31219, so the cast never overflows.
  for (int i = 0; i < 30; ++i) ints.push_back(static_cast<std::int16_t>(i * 2111 - 30000));
  std::vector<float> back(ints.size());
  pcm16_to_floats(ints, back);
  // The divisor is 32768 here, not the 32767 of i16_to_f32, so -32768 comes back as exactly -1.
  for (std::size_t i = 0; i < ints.size(); ++i) EXPECT_EQ(back[i], static_cast<float>(ints[i]) / 32768.0f) << ints[i];
  EXPECT_EQ(back[0], -1.0f);

  // Stereo, with a frame of negative zeros and a short last frame.
  std::vector<float> stereo{-0.0f, -0.0f, 0.0f, -0.0f};
  for (int i = 0; i < 33; ++i) stereo.push_back(std::cos(static_cast<float>(i) * 0.7f) * 0.9f);
  const auto mono = downmix_to_mono(stereo, 2);
  // 4 + 33 = 37 samples make 18 full frames and one with a single sample.
  ASSERT_EQ(mono.size(), 19u);
  for (std::size_t f = 0; f < mono.size(); ++f) {
    // Starting from +0.0 would turn a frame of two negative zeros into +0.0, as only -0.0 + -0.0
    // keeps the sign.
    float sum = -0.0f;
    std::size_t n = 0;
    for (std::size_t i = 2 * f; i < std::min(stereo.size(), 2 * f + 2); ++i, ++n) sum += stereo[i];
    const float want = sum / static_cast<float>(n);
    // Compared as bits so that the two zeros count as different.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(mono[f]), std::bit_cast<std::uint32_t>(want)) << "frame " << f;
  }
}

// The level is the root of the mean square, held to at most 1. Samples 0, 0.5, 0, 0.5 have a mean
// square of 0.125 and so a level of about 0.354.
TEST(SampleConversion, RmsLevel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* label;
    std::vector<float> in;
    float want;
  };
  const Case cases[] = {
      {"square of 0.5", {0.5f, -0.5f, 0.5f, -0.5f}, 0.5f},
      {"capped at 1", {2.0f, 2.0f}, 1.0f},
      {"full scale", {1.0f, 1.0f}, 1.0f},
      {"NaN counts as full", {0.1f, nan}, 1.0f},
      {"empty", {}, 0.0f},
      {"one silent channel, one at 0.5", {0.0f, 0.5f, 0.0f, 0.5f}, std::sqrt(0.125f)},
      {"i16 -32768 is capped", {i16_to_f32(-32768)}, 1.0f},
      {"u16 midpoint", {u16_to_f32(32768)}, 0.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(rms_level(c.in), c.want) << c.label;
}

TEST(SampleConversion, LevelCellHoldsFloatBits) {
  LevelCell cell = make_level_cell();
  EXPECT_EQ(load_level(*cell), 0.0f);
  store_level(*cell, 0.354f);
  EXPECT_EQ(cell->load(), std::bit_cast<std::uint32_t>(0.354f));
  // Exact equality is right here, because the bits are stored and read back without any
  // arithmetic.
  EXPECT_EQ(load_level(*cell), 0.354f);
}

}  // namespace
}  // namespace tovalmie
