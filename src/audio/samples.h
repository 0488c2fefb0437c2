// Sample arithmetic shared by the captures: conversion of device samples to float,
// the mono downmix, the level of a buffer and the shared level cells.
//
// Pure functions; any thread may call them.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tovalmie {

// A live level shared between a capture (writer) and the page's poll (reader): the
// bits of an `f32` in one 32-bit atomic, so reads and writes never lock.
using LevelCell = std::shared_ptr<std::atomic<std::uint32_t>>;

inline LevelCell make_level_cell() { return std::make_shared<std::atomic<std::uint32_t>>(std::bit_cast<std::uint32_t>(0.0f)); }
inline void store_level(std::atomic<std::uint32_t>& cell, float level) {
  cell.store(std::bit_cast<std::uint32_t>(level), std::memory_order_relaxed);
}
inline float load_level(const std::atomic<std::uint32_t>& cell) {
  return std::bit_cast<float>(cell.load(std::memory_order_relaxed));
}

// Signed 16-bit: x / 32767, not clamped (so -32768 gives about -1.0000305).
inline float i16_to_f32(std::int16_t x) { return static_cast<float>(x) / 32767.0f; }
// Unsigned 16-bit: (x - 32768) / 32768.
inline float u16_to_f32(std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; }

std::vector<float> convert_i16_samples(std::span<const std::int16_t> samples);
std::vector<float> convert_u16_samples(std::span<const std::uint16_t> samples);

// The track files' float-to-PCM rule: clamp to [-1, 1], scale by 32767, truncate; NaN
// gives 0, so full scale is +-32767 and -32768 never occurs.
std::int16_t track_sample_to_pcm16(float x);
// The same rule over a buffer; `out` holds at least `in.size()` samples.
void track_samples_to_pcm16(std::span<const float> in, std::span<std::int16_t> out);

// A 16-bit sample as the sound server turns it into float: x / 32768, which is exact.
// `out` holds at least `in.size()` samples.
void pcm16_to_floats(std::span<const std::int16_t> in, std::span<float> out);

// Averages each frame of `channels` interleaved samples into one; a short last frame is
// averaged over the samples it has. One channel (or 0) gives a copy.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels);

// Root mean square, summed in float in order, capped at 1.0 (NaN counts as 1.0); 0 for
// an empty span.
float rms_level(std::span<const float> samples);

}  // namespace tovalmie
