/*
 * Turns a microphone WAV and a system-audio WAV into one mono mix, and measures the gain that
 * brings a track to a common loudness. The rebuild does not measure gains itself; it takes them as
 * arguments, and track_normalisation_gain computes one from a separate full pass over a track. The
 * rebuild reads both tracks in chunks of equal duration, resamples them, mixes them with
 * mix_tracks and writes the result to a partial file that replaces the target only once it is
 * complete. Failures travel as ready-worded texts, and cancellation as kProcessingCancelled
 * through the same error channel.
 */
#include "processing/mixing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "audio/resampling.h"
#include "processing/processing_progress.h"
#include "util/os_error.h"

namespace tovalmie {

namespace {

constexpr std::string_view kDecodeFailed = "Failed to decode meeting audio: {}";
constexpr std::string_view kLevelsReadFailed = "Failed to read track levels: {}";
constexpr std::string_view kLevelsDecodeFailed = "Failed to decode track levels: {}";
constexpr std::string_view kMicrophoneOpenFailed = "Failed to read microphone track: {}";
constexpr std::string_view kSystemOpenFailed = "Failed to read system-audio track: {}";
constexpr std::string_view kCreateFailed = "Failed to create mixed meeting audio: {}";
constexpr std::string_view kWriteFailed = "Failed to write mixed audio: {}";
constexpr std::string_view kFinalizeFailed = "Failed to finalize mixed meeting audio: {}";
constexpr std::string_view kPublishFailed = "Failed to publish mixed meeting audio: {}";

// Windows quieter than this RMS do not count toward the level (f32, as compared).
constexpr float kLoudWindowRms = 0.003f;
// A track whose 75th-percentile loud window already has this RMS gets gain 1. The two limits below
// cap the boost of faint tracks and keep the loudest scaled sample at 0.9 or less.
constexpr float kTargetRms = 0.1f;
constexpr float kMaxGain = 8.0f;
constexpr float kMaxPeak = 0.9f;
constexpr int kLevelBins = 121;  // bin b stands for b/2 - 60 dBFS
constexpr std::size_t kLevelReadBlock = 64 * 1024;
// Normalised correlation of the two tracks within a guard block: -1 means exact inversion, where a
// plain sum would cancel to silence.
constexpr double kAntiPhaseCorrelation = -0.9;

float sample_value(std::int16_t s) { return static_cast<float>(s) / 32767.0f; }

// fmt::runtime is needed because the format arrives as a parameter, not as a compile-time
// constant. Each format passed here must have exactly one placeholder.
std::string with(std::string_view format, std::string_view detail) {
  return fmt::format(fmt::runtime(format), detail);
}

// Truncates toward zero, so 0.5 gives 16383.5 and then 16383. NaN is handled first because
// std::clamp passes it through and converting it to an integer is undefined.
std::int16_t to_pcm(float x) {
  if (std::isnan(x)) return 0;
  const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(std::trunc(scaled), -32768.0f, 32767.0f));
}

// Level histogram of the loud windows and the peak of every sample.
struct LevelCounts {
  std::uint32_t bins[kLevelBins] = {};
  std::uint64_t loud_windows = 0;
  float peak = 0.0f;
};

// Takes the sum of squares of one full window. The early return also keeps zero away from the
// logarithm. An RMS of 0.1 is -20 dB, which lands in bin (-20 + 60) * 2 = 80.
void count_window(LevelCounts& counts, double sum, std::uint32_t window) {
  const double rms = std::sqrt(sum / static_cast<double>(window));
  if (rms < static_cast<double>(kLoudWindowRms)) return;
  const float level = 20.0f * std::log10(static_cast<float>(rms));
  const float bin = std::round((level + 60.0f) * 2.0f);
  counts.bins[static_cast<int>(std::clamp(bin, 0.0f, static_cast<float>(kLevelBins - 1)))] += 1;
  counts.loud_windows += 1;
}

// Places the 75th percentile of the loud windows at the target RMS. Bin 80 gives gain 1; bin 60,
// or -30 dB, gives about 3.16 unless a limit is lower. With fewer than three loud windows the
// track keeps gain 1, which also ensures that the peak is above zero in the division below.
float gain_from(const LevelCounts& counts) {
  if (counts.loud_windows < 3) return 1.0f;
  const std::uint64_t k = (3 * counts.loud_windows + 3) / 4;  // ceil(3n / 4)
  std::uint64_t running = 0;
  int b = 0;
  // Stops before the last bin, so b stays a valid index and falls back to the last bin when the
  // earlier ones do not reach k. With 5 loud windows k is 4.
  for (; b < kLevelBins - 1; ++b) {
    running += counts.bins[b];
    if (running >= k) break;
  }
  const float percentile_db = static_cast<float>(b) / 2.0f - 60.0f;
  const float gain = kTargetRms / std::pow(10.0f, percentile_db / 20.0f);
  return std::min({gain, kMaxGain, kMaxPeak / counts.peak});
}

// read_track_chunk into buffers that live across chunks, so that a long rebuild does
// not allocate and clear two chunk-sized vectors per track and chunk.
std::expected<void, std::string> read_chunk_into(WavReader& reader, std::size_t count, std::vector<std::int16_t>& pcm,
                                                 std::vector<float>& out) {
  // The request shrinks to what is left of the track, so the last chunk is short and later ones
  // are empty. Callers take an empty out as the end.
  pcm.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, reader.total_samples - reader.next_sample)));
  auto read = read_wav_samples(reader, pcm);
  if (!read) return std::unexpected(with(kDecodeFailed, read.error()));
  out.resize(*read);
  std::transform(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(*read), out.begin(), sample_value);
  return {};
}

}  // namespace

std::expected<std::vector<float>, std::string> read_track_chunk(WavReader& reader, std::size_t count) {
  std::vector<std::int16_t> pcm;
  std::vector<float> out;
  if (auto read = read_chunk_into(reader, count, pcm, out); !read) return std::unexpected(read.error());
  return out;
}

std::expected<float, std::string> track_normalisation_gain(const std::filesystem::path& track,
                                                           const std::atomic<bool>& cancel) {
  auto reader = open_wav_reader(track);
  if (!reader) return std::unexpected(with(kLevelsReadFailed, reader.error()));
  // A tenth of a second, e.g. 4800 samples at 48000 Hz. The minimum of 1 matters for rates below
  // 10, where a window of 0 would never be matched by the filled count.
  const std::uint32_t window = std::max<std::uint32_t>(reader->spec.sample_rate / 10, 1);

  LevelCounts counts;
  double sum = 0.0;
  std::uint32_t filled = 0;  // samples of the current window so far
  std::vector<std::int16_t> block(kLevelReadBlock);
  // The window's sum and count carry over from one block to the next, since blocks need not end on
  // a window border. Samples after the last full window still raise the peak but add no level.
  while (true) {
    auto read = read_wav_samples(*reader, block);
    if (!read) return std::unexpected(with(kLevelsDecodeFailed, read.error()));
    if (*read == 0) break;
    for (std::size_t i = 0; i < *read; ++i) {
      if (filled == 0 && cancel.load(std::memory_order_acquire))
        return std::unexpected(std::string(kProcessingCancelled));
      const float v = sample_value(block[i]);
      sum += static_cast<double>(v) * static_cast<double>(v);
      counts.peak = std::max(counts.peak, std::abs(v));
      if (++filled == window) {
        count_window(counts, sum, window);
        sum = 0.0;
        filled = 0;
      }
    }
  }
  return gain_from(counts);
}

// Sums the tracks with the shorter one padded with silence. Where they are in opposite phase, the
// system track's weight moves toward kAntiPhaseWeight, otherwise back toward 1. The caller must
// pass the same system_weight variable for consecutive chunks, as it holds the weight reached so
// far.
std::vector<float> mix_tracks(std::span<const float> microphone, std::span<const float> system,
                              float& system_weight, float microphone_gain, float system_gain) {
  const std::size_t n = std::max(microphone.size(), system.size());
  std::vector<float> out(n);
  float w = system_weight;
  for (std::size_t start = 0; start < n; start += kGuardBlock) {
    const std::size_t end = std::min(start + kGuardBlock, n);
    // Only the samples where both tracks have audio tell whether they cancel.
    const std::size_t both_end = std::min({end, microphone.size(), system.size()});
    float target = 1.0f;
    if (both_end > start) {
      double cross = 0.0, e_m = 0.0, e_s = 0.0;
      for (std::size_t i = start; i < both_end; ++i) {
        const double m = microphone[i];
        const double s = system[i];
        cross += m * s;
        e_m += m * m;
        e_s += s * s;
      }
      // The strict comparison leaves a silent track at weight 1, because both sides are then zero.
      // For m = 0.1 and s = -0.1 throughout, cross is -0.01 per sample against a limit of -0.009,
      // so the guard acts. Positive gains would scale both sides alike, so they are left out.
      if (cross < kAntiPhaseCorrelation * std::sqrt(e_m * e_s)) target = kAntiPhaseWeight;
    }
    for (std::size_t i = start; i < end; ++i) {
      // The weight moves by at most kWeightStep per sample, which avoids an audible jump at block
      // borders.
      w += std::clamp(target - w, -kWeightStep, kWeightStep);
      const float m = i < microphone.size() ? microphone[i] : 0.0f;
      const float s = i < system.size() ? system[i] : 0.0f;
      // tanh bends loud sums smoothly into the range -1 to 1 instead of clipping them.
      out[i] = std::tanh(microphone_gain * m + w * (system_gain * s));
    }
  }
  system_weight = w;
  return out;
}

// For "mix.wav" this gives "mix.wav.partial" in the same directory, so the final rename stays
// within one file system.
std::filesystem::path partial_mix_path(const std::filesystem::path& target) {
  return std::filesystem::path(target).replace_extension("wav.partial");
}

std::expected<void, std::string> rebuild_meeting_mix(const Meeting& meeting,
                                                     const std::filesystem::path& microphone_track,
                                                     const std::filesystem::path& system_track,
                                                     const std::filesystem::path& target, float microphone_gain,
                                                     float system_gain, const std::atomic<bool>& cancel,
                                                     const Shell& shell) {
  auto microphone = open_wav_reader(microphone_track);
  if (!microphone) return std::unexpected(with(kMicrophoneOpenFailed, microphone.error()));
  auto system = open_wav_reader(system_track);
  if (!system) return std::unexpected(with(kSystemOpenFailed, system.error()));

  const auto partial = partial_mix_path(target);
  auto writer = create_wav_writer(partial, {.channels = 1, .sample_rate = kSpeechSampleRate});
  if (!writer) return std::unexpected(with(kCreateFailed, writer.error()));
  // From here on every way out but success removes the partial file, so a failed run
  // leaves only what was there before it.
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    close_wav_writer(*writer);
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return std::unexpected(std::move(message));
  };

  // Each track's own sample rate sets its chunk size, so both chunks cover the same stretch of
  // time even when the rates differ.
  const std::size_t microphone_chunk = std::size_t{microphone->spec.sample_rate} * kMixChunkSeconds;
  const std::size_t system_chunk = std::size_t{system->spec.sample_rate} * kMixChunkSeconds;
  float system_weight = 1.0f;
  double processed = 0.0;
  // One buffer serves both reads and the output; each read has already been converted to floats
  // before the next use overwrites it.
  std::vector<std::int16_t> pcm;
  std::vector<float> microphone_samples, system_samples;
  while (true) {
    if (cancel.load(std::memory_order_acquire)) return fail(std::string(kProcessingCancelled));
    if (auto read = read_chunk_into(*microphone, microphone_chunk, pcm, microphone_samples); !read)
      return fail(read.error());
    if (auto read = read_chunk_into(*system, system_chunk, pcm, system_samples); !read) return fail(read.error());
    // Ends only when both tracks are used up, so the longer one is mixed to its end against
    // silence.
    if (microphone_samples.empty() && system_samples.empty()) break;

    // Each chunk is resampled on its own; only the guard's weight crosses chunk borders.
    const auto microphone_16k = microphone_samples.empty()
                                    ? std::vector<float>{}
                                    : resample_to_16k(microphone_samples, microphone->spec.sample_rate);
    const auto system_16k = resample_to_16k(system_samples, system->spec.sample_rate);
    const auto mixed = mix_tracks(microphone_16k, system_16k, system_weight, microphone_gain, system_gain);

    pcm.resize(mixed.size());
    std::transform(mixed.begin(), mixed.end(), pcm.begin(), to_pcm);
    if (auto written = write_wav_samples(*writer, pcm); !written) return fail(with(kWriteFailed, written.error()));

    processed += kMixChunkSeconds;
    emit_processing_progress(shell, meeting, kPhaseMixing, processed);
  }

  // The file must be finalized before the rename, so that the target name never refers to an
  // unfinished WAV. The cancel check after it is the last one; the rename then replaces an
  // existing target in one step.
  if (auto done = finalize_wav_writer(*writer); !done) return fail(with(kFinalizeFailed, done.error()));
  if (cancel.load(std::memory_order_acquire)) return fail(std::string(kProcessingCancelled));
  if (std::rename(partial.c_str(), target.c_str()) != 0) return fail(with(kPublishFailed, last_os_error_text()));
  return {};
}

}  // namespace tovalmie
