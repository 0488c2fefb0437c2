// The Parakeet TDT runner: 16 kHz mono samples in, text out, through the three
// sessions of a loaded `ParakeetModel` (preprocessor, encoder, decoder-joint).
//
// Tensors of one call ([1, N] means a 1 x N array, row-major):
//   preprocessor  in  "waveforms" [1, N] float (4,000 zeros, then the samples),
//                     "waveforms_lens" [1] int64 = N
//                 out "features" float, "features_lens" int64 (any shape, passed on)
//   encoder       in  "audio_signal", "length" = the two preprocessor outputs
//                 out "outputs" [1, D, T] float, "encoded_lengths" [1] int64
//   decoder-joint in  "encoder_outputs" [1, D, 1] float (frame t), "targets" [1, 1] int32
//                     (last token, or the blank), "target_length" [1] int32 = 1,
//                     "input_states_1" [a1, 1, c1] float, "input_states_2" [a2, 1, c2] float
//                 out "outputs" float: after the leading axis, vocab_size + 5 logits
//                     (one per token id, then advances of 0 to 4 frames),
//                     "output_states_1", "output_states_2" float, three-dimensional
//
// Decoding is greedy: at frame t the decoder-joint scores the tokens and the advances;
// a non-blank token is kept together with the new states, a blank keeps the old
// states. The advance is the scored duration, else 1 after a blank or after the 10th
// token on one frame, else 0 (score the same frame again). The first of equal maxima
// wins. The runner keeps nothing between calls and logs nothing.
//
// Threads: `parakeet_tdt_transcribe` runs on the caller's thread while the caller holds
// the engine lock (transcribe.h). Another thread (the memory watchdog) may at any time
// store a refusal in the call's `RefusalSlot` and terminate the call's run options; the
// runner reads the slot before every decoder step and never holds its mutex across a
// run. `clean_up_spacing` may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/engine_error.h"
#include "onnx/runtime.h"

namespace tovalmie {

// One loaded Parakeet model. Built by the loader in transcribe.h, owned by the engine
// holder; the sessions are used only under the engine lock.
struct ParakeetModel {
  onnx::Session encoder;
  onnx::Session decoder_joint;
  onnx::Session preprocessor;
  // Token text by id, word markers already replaced by spaces; ids the vocabulary file
  // does not list hold "".
  std::vector<std::string> vocabulary;
  std::size_t vocab_size = 0;  // entries of `vocabulary`, the token scores per step
  std::uint32_t blank_idx = 0;
};

// Where the memory watchdog leaves its refusal for the runner and the holder. Shared
// by reference count between the call and its watchdog; empty at the start of a call.
struct RefusalSlot {
  std::mutex mutex;
  std::optional<std::string> text;
};

void store_refusal(RefusalSlot& slot, std::string text);
std::optional<std::string> read_refusal(RefusalSlot& slot);

inline constexpr std::size_t kParakeetLeadingZeros = 4000;  // 0.25 s of silence before the input
inline constexpr std::size_t kParakeetDurations = 5;        // advances of 0 to 4 frames
inline constexpr int kParakeetMaxSymbolsPerFrame = 10;

// A logit row of the wrong length, or with a NaN or an infinity (an `Inference` error).
// Logits always arrive as one dense row-major block here, so the runner has no
// "not contiguous" case.
inline constexpr std::string_view kParakeetInvalidLogits = "Invalid Parakeet TDT logits";

// The spacing clean-up: a white-space character at the start goes, one followed by a
// non-word character or the end goes, one followed by a word character becomes " ".
// Unicode white space and word characters.
inline constexpr std::string_view kParakeetCleanupRegex = "\\A\\s|\\s\\B|(\\s)\\b";

// Transcribes `samples` (16 kHz mono, [-1, 1]). Every session run passes
// `run_options` (may be null). Errors are `Inference`; see the failure texts in
// parakeet.cpp. The text is cleaned up but not trimmed.
std::expected<std::string, EngineError> parakeet_tdt_transcribe(ParakeetModel& model, std::span<const float> samples,
                                                                OrtRunOptions* run_options, RefusalSlot& slot);

// `text` with `kParakeetCleanupRegex` applied (ill-formed UTF-8 repaired first).
std::string clean_up_spacing(std::string_view text);

}  // namespace tovalmie
