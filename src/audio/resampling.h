// Conversion of mono f32 audio at any integer rate to the 16 kHz the speech engines take.
//
// One windowed-sinc low-pass filter of 33 taps (centred on tap 16, raised-cosine window
// of half-width 17 input samples, cutoff 0.47 x min(1, 16000 / rate) cycles per input
// sample) is evaluated at each output position. Every output is divided by the sum of
// the taps that met input samples, so a constant stays exactly constant, at the block
// edges too, where the window is cut short rather than padded with zeros. The sums run
// in f64 in tap order; the results are therefore reproducible bit for bit.
//
// Each call treats its block as complete: nothing is carried from one call to the next,
// so a long recording resampled in chunks gets short edge zones at every chunk border.
//
// Rates that share a divisor of at least 16 with 16,000 use a polyphase table of
// precomputed taps (48 and 32 kHz: 1 phase, 44.1 kHz: 160 phases); other rates compute
// the taps for each output. Tables live in a per-thread cache of the 4 most recently
// used, so no call takes a lock.
//
// Threads: every function may run on any thread at the same time as the others.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tovalmie {

inline constexpr std::uint32_t kSpeechSampleRate = 16000;
inline constexpr int kResampleTaps = 33;
inline constexpr std::size_t kResampleTableCacheSize = 4;

// The precomputed filter of one input rate: `phases` rows of `kResampleTaps` taps in
// `taps` (row j for output positions whose fractional input position is j / phases),
// and each row's sum, added in tap order, in `tap_sums`.
struct ResampleTable {
  std::uint32_t input_rate = 0;
  std::uint32_t output_rate = kSpeechSampleRate;
  std::uint32_t step = 0;    // input rate / gcd: input positions advance step / phases per output
  std::uint32_t phases = 0;  // 16000 / gcd
  std::vector<double> taps;  // phases x kResampleTaps
  std::vector<double> tap_sums;
};

// `samples` at `input_rate` Hz resampled to 16 kHz: trunc(length / (rate / 16000))
// samples. A rate of 16,000 gives an exact copy; an empty block or a rate of 0 gives
// nothing. Never fails.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t input_rate);

// The table for `input_rate`, or nullptr when the rate shares a divisor below 16 with
// 16,000 (or is 0) and so is resampled without one. Built fresh; not cached.
std::shared_ptr<const ResampleTable> make_resample_table(std::uint32_t input_rate);

// The input rates of the calling thread's cached tables, most recently used first.
std::vector<std::uint32_t> cached_resample_rates();

}  // namespace tovalmie
