#include "audio/samples.h"

#include <algorithm>
#include <cmath>

namespace tovalmie {

std::vector<float> convert_i16_samples(std::span<const std::int16_t> samples) {
  std::vector<float> out(samples.size());
  std::ranges::transform(samples, out.begin(), i16_to_f32);
  return out;
}

std::vector<float> convert_u16_samples(std::span<const std::uint16_t> samples) {
  std::vector<float> out(samples.size());
  std::ranges::transform(samples, out.begin(), u16_to_f32);
  return out;
}

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::vector<float> out;
  out.reserve((samples.size() + channels - 1) / channels);
  for (std::size_t start = 0; start < samples.size(); start += channels) {
    const std::size_t count = std::min<std::size_t>(channels, samples.size() - start);
    // -0.0 is the neutral start of a float sum (0.0 would turn an all -0.0 frame positive).
    float sum = -0.0f;
    for (std::size_t i = 0; i < count; ++i) sum += samples[start + i];
    out.push_back(sum / static_cast<float>(count));
  }
  return out;
}

float rms_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = -0.0f;
  for (float x : samples) sum += x * x;
  const float level = std::sqrt(sum / static_cast<float>(samples.size()));
  return std::isnan(level) ? 1.0f : std::min(level, 1.0f);
}

}  // namespace tovalmie
