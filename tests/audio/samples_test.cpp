#include "audio/samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovalmie {
namespace {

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
  EXPECT_TRUE(std::signbit(downmix_to_mono(zeros, 2).at(0)));
}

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
  EXPECT_EQ(load_level(*cell), 0.354f);
}

}  // namespace
}  // namespace tovalmie
