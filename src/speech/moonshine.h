// The Moonshine engine: an encoder-decoder speech model whose merged decoder runs with
// and without a key/value cache. Loads the model folder and turns 16 kHz mono samples
// into token ids by greedy decoding; the engine holder (transcribe.h) decides when to
// load, sets the length limit and turns the ids into text with the helpers below.
//
// Model folder:
//   encoder_model.onnx         in  "input_values" [1, N] float,
//                                  "attention_mask" [1, N] int64 (all 1; only if declared)
//                              out "last_hidden_state" float (the encoder states)
//   decoder_model_merged.onnx  in  "input_ids" [1, 1] int64 (the newest token),
//                                  "encoder_hidden_states" (the encoder states as they came),
//                                  "use_cache_branch" [1] bool (false at the first step),
//                                  "encoder_attention_mask" [1, N] int64 (only if declared),
//                                  "past_key_values.{layer}.{decoder|encoder}.{key|value}"
//                                  float, 32 entries, [0, 8, 1, 52] empty at the first step
//                              out "logits" [1, S, V] float (row S - 1 is scored),
//                                  "present.{layer}.{part}.{kind}" float
//   tokenizer.json             "model" -> "vocab": token text -> id; "added_tokens": the
//                              entries marked "special" name the ids left out of text
//
// Cache rule: the decoder entries are replaced after every step, the encoder entries
// only after the first (later steps must reuse what the first computed). Token 1
// starts every answer; token 2 ends it; one token repeated more than 8 times in a row
// stops decoding with a warning.
//
// Threads: a `MoonshineModel` is read-only once loaded and is used by one caller at a
// time, under the engine lock (transcribe.h). Every call makes its own tensors and
// cache. The text helpers are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/engine_error.h"
#include "onnx/runtime.h"

namespace tovalmie {

inline constexpr std::uint8_t kMoonshineVariant = 7;
inline constexpr std::int64_t kMoonshineStartToken = 1;
inline constexpr std::int64_t kMoonshineEndToken = 2;
inline constexpr int kMoonshineLayers = 8;
inline constexpr std::int64_t kMoonshineKvHeads = 8;
inline constexpr std::int64_t kMoonshineHeadSize = 52;
inline constexpr int kMoonshineMaxRepeats = 8;
// The shortest input a call takes: 0.1 s of 16 kHz audio (the longest is 64 s).
inline constexpr std::size_t kMoonshineMinSamples = 1600;

// The loaded model, owned by the engine holder's `LoadedEngine`.
struct MoonshineModel {
  onnx::Session encoder;
  onnx::Session decoder;
  std::map<std::uint32_t, std::string> vocabulary;  // token id -> token text
  std::vector<std::uint32_t> special_ids;           // in file order
  std::vector<std::string> encoder_inputs;          // names the encoder declares
  std::vector<std::string> decoder_inputs;          // names the decoder declares
  std::uint8_t variant = kMoonshineVariant;         // the larger form: 8 layers, head size 52
};

inline constexpr std::string_view kMoonshineNoVocabulary = "No vocabulary found in tokenizer.json";

// What `load_moonshine_model` reads of tokenizer.json.
struct MoonshineTokenizer {
  std::map<std::uint32_t, std::string> vocabulary;
  std::vector<std::uint32_t> special_ids;
};

// Errors: `Io` when the file cannot be read; `Config` with the reader's message and
// its position when it is not one JSON value; `Config` kMoonshineNoVocabulary when
// "model"."vocab" gives no entry. Vocabulary members are taken in byte order of their
// texts, so of two texts with one id the later in that order wins; values that are
// not non-negative integers within 32 bits are skipped.
std::expected<MoonshineTokenizer, EngineError> read_moonshine_tokenizer(const std::filesystem::path& path);

// Checks that both model files exist (`ModelNotFound`, encoder first) before it
// creates any session, then creates the encoder and decoder sessions and reads
// tokenizer.json. Nothing of a failed load remains.
std::expected<MoonshineModel, EngineError> load_moonshine_model(const std::filesystem::path& folder);

// Greedy decoding of `samples` (16 kHz mono) with at most `max_length` decoder runs.
// The ids begin with the start token and never hold the end token. Errors are
// `Inference`: the duration message outside 0.1-64 s, a missing output, or ONNX
// Runtime's text.
std::expected<std::vector<std::int64_t>, EngineError> moonshine_transcribe(MoonshineModel& model,
                                                                           std::span<const float> samples,
                                                                           std::uint64_t max_length);

// Tokens per second of audio for a model variant (0 to 8; others count as 7).
std::uint32_t moonshine_token_rate(std::uint8_t variant);

// The engine holder's step limit: seconds of `sample_count` times the variant's rate,
// in 32-bit floating point, rounded up.
std::uint64_t moonshine_max_length(std::uint8_t variant, std::size_t sample_count);

// The text of decoded ids, before trimming: special ids and ids missing from the
// vocabulary are skipped; a byte piece "<0xHH>" (or "<0x+H>") gives that byte, any
// other piece its text with word markers as spaces; the bytes are read as UTF-8 with
// U+FFFD for what is not, and one leading space is dropped.
std::string moonshine_tokens_to_text(const MoonshineModel& model, std::span<const std::int64_t> ids);

}  // namespace tovalmie
