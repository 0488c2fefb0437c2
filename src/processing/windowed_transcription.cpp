#include "processing/windowed_transcription.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/resampling.h"
#include "audio/wav.h"
#include "meeting/page_json.h"
#include "processing/mixing.h"
#include "processing/processing_progress.h"
#include "util/text.h"

namespace tovalmie {

namespace {

constexpr std::string_view kReadFailed = "Failed to read meeting audio: {}";

std::unexpected<std::string> cancelled() { return std::unexpected(std::string(kProcessingCancelled)); }

bool is_cancelled(const ProcessingContext& context) {
  return context.processing_cancel.load(std::memory_order_acquire);
}

// A track is told apart from the mix by the meeting's stored mix path first, so a mix
// stored under a track's name still streams its segments.
bool is_source_track(const Meeting& meeting, const std::filesystem::path& path) {
  if (meeting.mixed_audio_path && path.native() == *meeting.mixed_audio_path) return false;
  return path == std::filesystem::path(meeting.microphone_path) ||
         path == std::filesystem::path(meeting.system_audio_path);
}

// IEEE 754 total order as a signed integer key: negative values have their magnitude
// bits flipped so that they order downward, which puts -0.0 just below 0.0.
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::expected<void, std::string> load_model(ProcessingContext& context) {
  auto engine = context.engine.lock();
  return ensure_model_loaded(*engine, context.allow_low_memory);
}

std::expected<std::string, std::string> transcribe_window(ProcessingContext& context, std::span<const float> samples) {
  auto engine = context.engine.lock();
  return transcribe_samples(*engine, samples);
}

}  // namespace

std::expected<std::vector<TranscriptSegment>, std::string> transcribe_audio_file(ProcessingContext& context,
                                                                                 const std::filesystem::path& path) {
  if (path != context.mix_path) context.sources_used = true;
  const bool source_track = is_source_track(context.meeting, path);
  const std::string_view phase = source_track ? kPhaseTranscribingSources : kPhaseTranscribing;

  emit_processing_progress(context.shell, context.meeting, phase, 0.0);
  if (is_cancelled(context)) return cancelled();
  if (auto waited = wait_while_recording(context.recording_starting, context.processing_cancel, context.shell,
                                         context.meeting);
      !waited)
    return std::unexpected(std::move(waited.error()));

  auto reader = open_wav_reader(path);
  if (!reader) return std::unexpected(fmt::format(fmt::runtime(kReadFailed), reader.error()));
  // A refusal of the memory gate comes back word for word: processing and the page
  // recognise it by its text.
  if (auto loaded = load_model(context); !loaded) return std::unexpected(std::move(loaded.error()));
  if (is_cancelled(context)) return cancelled();

  // Samples in file order, channels not told apart, as the mix reads its tracks.
  const std::size_t window_samples =
      static_cast<std::size_t>(reader->spec.sample_rate) * kTranscriptionWindowSeconds;
  std::vector<TranscriptSegment> segments;
  for (std::uint64_t k = 1;; ++k) {
    if (auto waited = wait_while_recording(context.recording_starting, context.processing_cancel, context.shell,
                                           context.meeting);
        !waited)
      return std::unexpected(std::move(waited.error()));

    auto window = read_track_chunk(*reader, window_samples);
    if (!window) return std::unexpected(std::move(window.error()));
    if (window->empty()) break;
    const std::vector<float> speech = resample_to_16k(*window, reader->spec.sample_rate);
    const double start = static_cast<double>(kTranscriptionWindowSeconds) * static_cast<double>(k - 1);

    if (!speech.empty()) {
      auto text = transcribe_window(context, speech);
      if (!text) return std::unexpected(std::move(text.error()));
      const std::string_view trimmed = trim(*text);
      if (!trimmed.empty()) {
        TranscriptSegment segment{
            .start_seconds = start,
            .end_seconds = start + static_cast<double>(speech.size()) / static_cast<double>(kSpeechSampleRate),
            .text = std::string(trimmed),
            .speaker = std::nullopt,
        };
        // Track segments reach the page only after processing has merged both tracks.
        if (!source_track) emit_transcript_segment(context.shell, context.meeting, segment);
        segments.push_back(std::move(segment));
      }
    }

    emit_processing_progress(context.shell, context.meeting, phase,
                             static_cast<double>(kTranscriptionWindowSeconds) * static_cast<double>(k));
    if (is_cancelled(context)) return cancelled();
  }
  return segments;
}

void emit_transcript_segment(const Shell& shell, const Meeting& meeting, const TranscriptSegment& segment) {
  const nlohmann::json payload = {
      {"meetingId", string_value(meeting.id)},
      {"segment", segment_to_value(segment)},
  };
  (void)emit_value_event(shell, kTranscriptSegmentEvent, payload);
}

void stable_sort_segments(std::vector<TranscriptSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const TranscriptSegment& a, const TranscriptSegment& b) {
    return total_order_key(a.start_seconds) < total_order_key(b.start_seconds);
  });
}

}  // namespace tovalmie
