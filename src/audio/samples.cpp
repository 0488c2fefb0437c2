#include "audio/samples.h"

#include <algorithm>
#include <cmath>

// The loops below run for every captured sample; this file is built with a vectorising
// cost model (see CMakeLists.txt), and they are written without branches so that they
// vectorise. The results are the same as the plain per-sample rules.

namespace tovalmie {
namespace {

inline std::int16_t to_track_pcm16(float x) {
  x = x != x ? 0.0f : x;
  x = x < -1.0f ? -1.0f : x;
  x = x > 1.0f ? 1.0f : x;
  // The conversion itself truncates toward zero.
  return static_cast<std::int16_t>(static_cast<int>(x * 32767.0f));
}

}  // namespace

std::int16_t track_sample_to_pcm16(float x) { return to_track_pcm16(x); }

void track_samples_to_pcm16(std::span<const float> in, std::span<std::int16_t> out) {
  const float* from = in.data();
  std::int16_t* to = out.data();
  for (std::size_t i = 0; i < in.size(); ++i) to[i] = to_track_pcm16(from[i]);
}

void pcm16_to_floats(std::span<const std::int16_t> in, std::span<float> out) {
  const std::int16_t* from = in.data();
  float* to = out.data();
  for (std::size_t i = 0; i < in.size(); ++i) to[i] = static_cast<float>(from[i]) * (1.0f / 32768.0f);
}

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
  if (channels == 2) {
    // The common case, in a loop that vectorises: -0.0 + a is a, so this is the sum below.
    const std::size_t frames = samples.size() / 2;
    std::vector<float> out(frames + samples.size() % 2);
    const float* from = samples.data();
    for (std::size_t i = 0; i < frames; ++i) out[i] = (from[2 * i] + from[2 * i + 1]) / 2.0f;
    if (samples.size() % 2 != 0) out[frames] = samples.back();
    return out;
  }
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
