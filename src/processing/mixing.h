// The 16 kHz mix "meeting.wav" built from a meeting's two tracks, and the reading of
// 16-bit tracks as f32 that mixing and windowed transcription share.
//
// A rebuild levels each track with a fixed gain (`track_normalisation_gain`), lowers the
// system track while it is in anti-phase with the microphone so the two do not cancel
// (`mix_tracks`), limits softly with tanh, and resamples to 16 kHz, streaming 20-second
// chunks so that memory stays bounded whatever the meeting's length.
//
// Files, as `rebuild_meeting_mix` leaves them:
// - success: "meeting.wav" replaced in one rename by the complete new mix;
// - any failure or cancellation once the partial file exists: the partial file
//   ("meeting.wav.partial") removed and an earlier "meeting.wav" left byte-identical;
// - failures before that (a track that does not open, a partial file that cannot be
//   created): nothing touched.
//
// Threads: runs on the processing worker with no lock held. The cancel flag is read with
// acquire ordering at every 100 ms window of the gain pass and before every chunk of
// the rebuild, so a cancel takes effect within one 20-second chunk.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wav.h"
#include "core/shell.h"
#include "meeting/records.h"

namespace tovalmie {

inline constexpr std::uint32_t kMixChunkSeconds = 20;
// Samples per block of the anti-phase guard: 100 ms at 16 kHz.
inline constexpr std::size_t kGuardBlock = 1600;
// The guard's weight of the system track while the tracks cancel, and its largest
// change per sample (0.45 per block).
inline constexpr float kAntiPhaseWeight = 0.55f;
inline constexpr float kWeightStep = 0.00028125f;

// Up to `count` samples of `reader` in file order (channels not told apart), each
// sample / 32767.0; fewer only at the end of the data, none at the end. A read error
// is "Failed to decode meeting audio: {error}".
std::expected<std::vector<float>, std::string> read_track_chunk(WavReader& reader, std::size_t count);

// The gain that brings the track's 75th-percentile level of loud 100 ms windows (RMS
// 0.003 and above) to 0.1 RMS, at most 8.0 and never letting the peak pass 0.9; 1.0
// when fewer than three windows are loud. Errors: "Failed to read track levels: {}",
// "Failed to decode track levels: {}", kProcessingCancelled.
std::expected<float, std::string> track_normalisation_gain(const std::filesystem::path& track,
                                                           const std::atomic<bool>& cancel);

// Mixes two 16 kHz blocks (the shorter one padded with silence) into
// tanh(microphone_gain * m + W * (system_gain * s)), moving the system weight W (carried
// across calls in `system_weight`) toward 0.55 in blocks where the tracks correlate
// below -0.9 and toward 1.0 elsewhere, by at most kWeightStep per sample.
std::vector<float> mix_tracks(std::span<const float> microphone, std::span<const float> system,
                              float& system_weight, float microphone_gain, float system_gain);

// "meeting.wav" -> "meeting.wav.partial": where a rebuild writes before it publishes.
std::filesystem::path partial_mix_path(const std::filesystem::path& target);

// Rebuilds `target` (16 kHz mono 16-bit) from the two tracks with the given gains,
// sending "mixing" progress for `meeting` after each chunk (processedSeconds capped by
// its duration_seconds, which is also totalSeconds). Errors: "Failed to read microphone
// track: {}", "Failed to read system-audio track: {}", "Failed to create mixed meeting
// audio: {}", "Failed to decode meeting audio: {}", "Failed to write mixed audio: {}",
// "Failed to finalize mixed meeting audio: {}", "Failed to publish mixed meeting audio:
// {}", kProcessingCancelled.
std::expected<void, std::string> rebuild_meeting_mix(const Meeting& meeting,
                                                     const std::filesystem::path& microphone_track,
                                                     const std::filesystem::path& system_track,
                                                     const std::filesystem::path& target, float microphone_gain,
                                                     float system_gain, const std::atomic<bool>& cancel,
                                                     const Shell& shell);

}  // namespace tovalmie
