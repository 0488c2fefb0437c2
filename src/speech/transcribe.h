// The engine holder: at most one loaded speech model, loaded lazily behind the memory
// gate, turning 16 kHz mono samples into trimmed text. The model-file functions its
// loaders use are in speech/model_files.h.
//
// A Moonshine model folder ("encoder_model.onnx", "decoder_model_merged.onnx",
// "tokenizer.json") is described in speech/moonshine.h; `engine_kind` says which of
// the two folders `model_dir` holds.
//
// Model folder of a Parakeet model (`model_dir`):
//   encoder-model.onnx          plain encoder; its presence selects the plain files and
//                               the 3 GiB budget (external weights, if any, are read
//                               by ONNX Runtime itself)
//   decoder_joint-model.onnx    plain decoder-joint
//   encoder-model.int8.onnx,    used when encoder-model.onnx is absent (2 GiB budget);
//   decoder_joint-model.int8.onnx  a missing int8 file falls back to the plain name
//   nemo128.onnx                preprocessor
//   vocab.txt                   "token id" lines; the last "<blk>" line names the blank
//
// `loaded_engine` transitions:
//   absent  -> present  `ensure_model_loaded` after the gate allowed and every file loaded
//   present -> absent   `unload_model` (idle unload, model selection, and
//                       `transcribe_samples` itself after a memory refusal)
// A failed load leaves it absent.
//
// Threads and locks: the one `TranscriptionManager` lives behind the engine lock (the
// `engine` mutex of AppState). Every function taking a manager needs that lock held by
// the caller, for a whole load and for each transcription call; a caller keeps it
// across `ensure_model_loaded` and the `transcribe_samples` calls that follow. During a
// Parakeet call one watchdog thread runs beside the caller and is joined before the
// call returns.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "onnx/engine_error.h"
#include "onnx/runtime.h"
#include "speech/model_files.h"
#include "speech/moonshine.h"
#include "speech/parakeet.h"
#include "speech/transcription_memory.h"

namespace tovalmie {

enum class EngineKind { Parakeet = 0, Moonshine = 1 };

// The loaded model; callers match on it. Dropping it releases its sessions.
using LoadedEngine = std::variant<ParakeetModel, MoonshineModel>;

struct TranscriptionManager {
  std::string model_dir;  // "" = no model configured
  std::optional<LoadedEngine> loaded_engine;
  EngineKind engine_kind = EngineKind::Parakeet;  // what the next load builds
  // Where the memory gate reads; one probe is made per load and per Parakeet call.
  std::function<MemoryProbe()> make_memory_probe = system_memory_probe;
  ThreadStarter start_watchdog = start_watchdog_thread;
};

// Memory the models need: 3 GiB with the plain encoder, 2 GiB with the int8 files.
inline constexpr std::uint64_t kPlainModelBudget = 3ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kInt8ModelBudget = 2ull * 1024 * 1024 * 1024;
inline constexpr double kTranscribeSampleRate = 16000.0;

inline constexpr std::string_view kNoModelPath = "No model path configured. Download a model first.";
inline constexpr std::string_view kNoModelLoaded = "No model loaded. Run the download script first.";
inline constexpr std::string_view kMissingBlank = "Missing <blk> token in vocabulary";

// Loads the configured model unless one is loaded. Errors: the texts of the load steps
// (no model path, missing folder, a memory refusal unchanged, "Failed to load ...").
std::expected<void, std::string> ensure_model_loaded(TranscriptionManager& manager, bool allow_low_memory);

// The text of `samples` (16 kHz mono), trimmed. Empty input gives "" without a model.
// Errors read "Parakeet transcription failed: {display form}" or "Moonshine
// transcription failed: {debug form}"; after a memory refusal the model has been
// unloaded. A Moonshine model gets input shorter than 0.1 s padded with silence to
// 0.1 s, so that the short last window of a recording does not fail a whole run.
std::expected<std::string, std::string> transcribe_samples(TranscriptionManager& manager,
                                                           std::span<const float> samples);

// Drops the loaded model, if any.
void unload_model(TranscriptionManager& manager);

}  // namespace tovalmie
