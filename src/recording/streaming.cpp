/*
 * Turns a recording's live audio into text while the recording runs. The spawn function starts a
 * thread that drains the shared buffer, frames the samples for the voice detector and segmenter,
 * runs closed phrases through the shared engine and emits the results. The worker's state stays on
 * that thread; the starter shares only the two flags and a future for the texts. Stopping
 * therefore follows a fixed order: set the flag, let a running transcription end, join, then read
 * the future.
 */
#include "recording/streaming.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "meeting/page_json.h"
#include "util/json.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/text.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

// With the error code overload, a path that cannot be examined counts as absent instead of
// throwing.
bool path_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// Swaps in an empty vector, so the lock covers a move only and never the framing or transcription
// that follows.
std::vector<float> take_live_audio(LiveAudioBuffer& audio) {
  auto locked = audio.lock();
  return std::exchange(*locked, {});
}

void append_segment(std::vector<SpeechSegment>& out, std::optional<SpeechSegment> segment) {
  if (segment) out.push_back(std::move(*segment));
}

std::string live_segment_payload(std::uint64_t sequence, const SpeechSegment& segment, std::string_view text) {
  JsonWriter writer;
  writer.begin_object()
      .field("sequenceId", sequence)
      .field("startSeconds", segment.start_seconds)
      .field("endSeconds", segment.end_seconds)
      .field("text", text)
      .end_object();
  return writer.take();
}

// The engine's answer for one phrase: the text, or the failure as the page reads it.
std::expected<std::string, std::string> transcribe_with_engine(const LiveWorkerContext& context,
                                                               std::span<const float> samples) {
  // The guard lives until the function returns, so no other user of this lock can change the
  // engine between the check, the load and the transcription.
  auto engine = context.engine->lock();
  // A failed load costs only the current phrase: the next one finds no engine loaded and tries
  // again.
  if (!engine->loaded_engine)
    if (auto loaded = ensure_model_loaded(*engine, false); !loaded)
      return std::unexpected(fmt::format("Could not load the transcription model: {}", loaded.error()));
  return transcribe_samples(*engine, samples);
}

void sleep_cycle() {
  // sleep_for resumes after a signal by itself.
  std::this_thread::sleep_for(kLiveCyclePeriod);
}

}  // namespace

fs::path locate_vad_model(const std::optional<fs::path>& exe_dir, const fs::path& models) {
  if (exe_dir && !exe_dir->empty()) {
    const fs::path beside = *exe_dir / "resources" / "models" / kVadModelFileName;
    if (path_exists(beside)) return beside;
    // Installed: <prefix>/bin/tovalmie reads <prefix>/share/tovalmie.
    if (exe_dir->has_parent_path()) {
      // For example, /usr/bin gives /usr/share/tovalmie.
      const fs::path shared = exe_dir->parent_path() / "share" / "tovalmie" / kVadModelFileName;
      if (path_exists(shared)) return shared;
    }
  }
  // The fallback is returned unchecked, so the path may name a file that does not exist.
  return models / kVadModelFileName;
}

std::optional<fs::path> current_exe_dir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

LiveWorkerState make_live_worker_state(const fs::path& vad_model) {
  LiveWorkerState state;
  state.detector = make_voice_activity_detector(vad_model);
  return state;
}

// Carries an incomplete frame over to the next call. With 100 samples waiting and 1000 new ones,
// 380 complete the first frame, 480 form a second and 140 are kept.
std::vector<SpeechSegment> frame_live_samples(LiveWorkerState& state, std::span<const float> samples) {
  std::vector<SpeechSegment> segments;
  if (state.fill > 0) {
    const std::size_t take = std::min(samples.size(), kVadFrameSamples - state.fill);
    std::copy_n(samples.begin(), take, state.frame.begin() + static_cast<std::ptrdiff_t>(state.fill));
    state.fill += take;
    samples = samples.subspan(take);
    // Still short of a frame: the samples are already stored and counted, and going on would
    // overwrite them with the copy at the end.
    if (state.fill < kVadFrameSamples) return segments;
    const float probability = vad_speech_probability(state.detector, state.frame);
    append_segment(segments, push_vad_frame(state.segmenter, state.frame, probability));
    state.fill = 0;
  }
  while (samples.size() >= kVadFrameSamples) {
    const auto block = samples.first(kVadFrameSamples);
    const float probability = vad_speech_probability(state.detector, block);
    append_segment(segments, push_vad_frame(state.segmenter, block, probability));
    samples = samples.subspan(kVadFrameSamples);
  }
  // Fewer samples than one frame are left, and the frame buffer has been used up by now, so they
  // can go in from its start.
  std::copy(samples.begin(), samples.end(), state.frame.begin());
  state.fill = samples.size();
  return segments;
}

// The partial frame goes in before the flush because its samples may still belong to the open
// phrase; up to two phrases can result.
std::vector<SpeechSegment> finish_live_stream(LiveWorkerState& state) {
  std::vector<SpeechSegment> segments;
  if (state.fill > 0) {
    // Resetting the count here keeps a second call from pushing the same tail again.
    const std::size_t real = std::exchange(state.fill, 0);
    // The detector needs a whole frame; the segmenter counts only the real samples.
    std::array<float, kVadFrameSamples> padded{};
    // With 140 real samples, the detector sees them followed by 340 zeros, while the segmenter is
    // given just the 140.
    std::copy_n(state.frame.begin(), real, padded.begin());
    const float probability = vad_speech_probability(state.detector, padded);
    append_segment(segments, push_vad_frame(state.segmenter, std::span(padded).first(real), probability));
  }
  append_segment(segments, flush_open_segment(state.segmenter));
  return segments;
}

void transcribe_live_segment(LiveWorkerState& state, const LiveWorkerContext& context, const SpeechSegment& segment) {
  // Raised before the engine lock is requested, so time spent waiting for that lock counts as busy
  // too.
  context.busy->store(true, std::memory_order_release);
  auto outcome = transcribe_with_engine(context, segment.samples);
  // The engine lock is already released here, and a stopping thread need not wait for the logging
  // and sending below.
  context.busy->store(false, std::memory_order_release);

  // A failure drops this phrase alone: no text is kept, no sequence number is used, and the worker
  // goes on.
  if (!outcome) {
    log_error(kLogStreaming, "Meeting live segment transcription failed: {}", outcome.error());
    (void)emit_text_event(context.shell, kLiveTranscriptionErrorEvent, outcome.error());
    return;
  }
  const std::string text(trim(*outcome));
  // Leaving before the counter moves keeps the sequence numbers free of gaps.
  if (text.empty()) return;
  state.texts.push_back(text);
  state.sequence += 1;
  log_info(kLogStreaming, "Meeting live segment {} completed ({:.1f}s-{:.1f}s, {} chars)", state.sequence,
           segment.start_seconds, segment.end_seconds, count_scalars(text));
  (void)emit_event(context.shell, context.event_name, live_segment_payload(state.sequence, segment, text));
}

std::vector<std::string> live_transcription_worker(const LiveWorkerContext& context) {
  const fs::path vad_model =
      context.vad_model.empty() ? locate_vad_model(current_exe_dir(), models_dir()) : context.vad_model;
  LiveWorkerState state = make_live_worker_state(vad_model);
  log_info(kLogStreaming, "Meeting live transcription worker started (VAD speech segments)");

  while (true) {
    const std::vector<float> samples = take_live_audio(*context.audio);
    std::vector<SpeechSegment> segments = frame_live_samples(state, samples);
    // The closing phrases join the list before the transcription loop, so they are transcribed
    // last and in time order.
    if (context.stop->load(std::memory_order_acquire))
      for (SpeechSegment& segment : finish_live_stream(state)) segments.push_back(std::move(segment));
    for (const SpeechSegment& segment : segments) transcribe_live_segment(state, context, segment);
    if (context.stop->load(std::memory_order_acquire)) break;
    sleep_cycle();
  }
  log_info(kLogStreaming, "Meeting live transcription worker stopped with {} segments", state.texts.size());
  // A member is not moved implicitly on return; without the move the texts would be copied.
  return std::move(state.texts);
}

std::expected<LiveTranscriptionHandle, std::string> spawn_live_transcription_worker(Shell shell, EngineHandle engine,
                                                                                    Shared<LiveAudioBuffer> audio) {
  LiveTranscriptionHandle handle;
  LiveWorkerContext context{.shell = std::move(shell),
                            .engine = std::move(engine),
                            .audio = std::move(audio),
                            .stop = handle.stop,
                            .busy = handle.busy,
                            .vad_model = {}};
  std::promise<std::vector<std::string>> result;
  // The future has to be taken before the promise moves into the thread.
  handle.texts = result.get_future();
  try {
    handle.thread = std::thread([context = std::move(context), result = std::move(result)]() mutable {
      // Nothing may escape a thread; what ends the worker goes to whoever joins it.
      try {
        result.set_value(live_transcription_worker(context));
      } catch (...) {
        result.set_exception(std::current_exception());
      }
    });
  } catch (const std::system_error& error) {
    return std::unexpected(os_error_text(error.code()));
  }
  return handle;
}

std::expected<std::vector<std::string>, std::string> stop_live_transcription_worker(LiveTranscriptionHandle& handle) {
  handle.stop->store(true, std::memory_order_release);
  while (handle.busy->load(std::memory_order_acquire)) std::this_thread::sleep_for(kLiveCyclePeriod);
  if (handle.thread.joinable()) handle.thread.join();
  // Reading the result uses up the future, so a repeated stop returns an empty list instead of
  // failing.
  if (!handle.texts.valid()) return std::vector<std::string>{};
  try {
    // Rethrows here whatever exception ended the worker, which the handlers below turn into text.
    return handle.texts.get();
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

}  // namespace tovalmie
