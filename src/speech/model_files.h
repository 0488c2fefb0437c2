// The model-file functions the speech loaders share: ONNX sessions with the engines'
// options, quantised file variants, and the Parakeet vocabulary. They need no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/engine_error.h"
#include "onnx/runtime.h"

namespace tovalmie {

// The word marker of the vocabularies: U+2581 LOWER ONE EIGHTH BLOCK.
inline constexpr std::string_view kWordMarker = "\u2581";

enum class Quantization { None, Fp16, Int8 };

// A session with the engines' options (onnx::SessionConfig defaults); fails with
// "File at `{path}` does not exist" before touching ONNX Runtime when nothing is there.
// Logs each input and output.
std::expected<onnx::Session, EngineError> create_onnx_session(const std::filesystem::path& path);

// "{stem}.onnx", or for Fp16/Int8 "{stem}.fp16.onnx"/"{stem}.int8.onnx" when that exists
// (else the plain name, with a warning).
std::filesystem::path load_model_variant(const std::filesystem::path& folder, std::string_view stem,
                                         Quantization quantization);

struct Vocabulary {
  std::vector<std::string> tokens;    // by id; highest id + 1 entries, at least one
  std::optional<std::uint32_t> blank;  // id of the last "<blk>" line
};

// Reads vocab.txt (see the folder table above); the error is the read's, including
// text that is not UTF-8.
std::expected<Vocabulary, IoError> load_vocabulary(const std::filesystem::path& path);

// `text` with every word marker replaced by one space.
std::string replace_word_marker(std::string_view text);

}  // namespace tovalmie
