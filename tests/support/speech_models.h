// The generated test speech models (scripts/make_test_models.py) and helpers to put
// model folders together from them and to make the samples they understand.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/state.h"
#include "onnx/runtime.h"
#include "speech/transcribe.h"
#include "speech/transcription_memory.h"

namespace tovalmie::testing {

// A generated file, e.g. "level/nemo128.onnx" or "fixtures/encoder-slow.onnx".
inline std::filesystem::path test_model(const std::string& relative) {
  return std::filesystem::path(TOVALMIE_TEST_MODELS_DIR) / relative;
}

// Copies generated files into `folder` (created if needed): {name in the folder, source}.
inline void place_model_files(const std::filesystem::path& folder,
                              std::initializer_list<std::pair<std::string, std::string>> files) {
  std::filesystem::create_directories(folder);
  for (const auto& [name, source] : files)
    std::filesystem::copy_file(test_model(source), folder / name, std::filesystem::copy_options::overwrite_existing);
}

// The four files of the level-driven model under their plain names.
inline void place_level_model(const std::filesystem::path& folder) {
  place_model_files(folder, {{"nemo128.onnx", "level/nemo128.onnx"},
                             {"encoder-model.onnx", "level/encoder-model.onnx"},
                             {"decoder_joint-model.onnx", "level/decoder_joint-model.onnx"},
                             {"vocab.txt", "level/vocab.txt"}});
}

// Points `engine` at a copy of the level model in `folder`, with a memory probe that
// always reads normal; nothing is loaded yet.
inline void use_level_model(Guarded<TranscriptionManager>& engine, const std::filesystem::path& folder) {
  place_level_model(folder);
  auto manager = engine.lock();
  manager->model_dir = folder.string();
  manager->make_memory_probe = [] { return [] { return MemoryReading{64ull << 30, MemoryPressure::Normal}; }; };
}

// Runs a preprocessor session ("waveforms", "waveforms_lens") on `samples`.
inline std::expected<onnx::RunOutputs, EngineError> run_preprocessor(onnx::Session& session, OrtRunOptions* options,
                                                                     const std::vector<float>& samples) {
  const auto count = static_cast<std::int64_t>(samples.size());
  auto waveforms = onnx::make_tensor<float>({1, count}, samples);
  auto lens = onnx::make_tensor<std::int64_t>({1}, std::span(&count, 1));
  if (!waveforms || !lens) return std::unexpected(engine_inference("tensor"));
  const char* names[] = {"waveforms", "waveforms_lens"};
  const OrtValue* values[] = {waveforms->get(), lens->get()};
  return onnx::run(session, options, names, values);
}

// Level-driven model: one block of 800 samples per word, at the word's level.
inline constexpr std::size_t kLevelBlock = 800;
inline constexpr float kSilence = 0.0f, kHello = 0.1f, kWorld = 0.2f, kComma = 0.3f, kLe = 0.4f, kEcole = 0.5f,
                       kPrivet = 0.6f, kMir = 0.7f;

inline std::vector<float> level_blocks(std::initializer_list<float> levels) {
  std::vector<float> samples;
  for (float level : levels) samples.insert(samples.end(), kLevelBlock, level);
  return samples;
}

// Seconds of silence at `rate` with one word block of the level model at each given
// second; the block is 800 samples at 16 kHz, so it spans rate / 20 samples here.
inline std::vector<float> words_at(std::uint32_t rate, double seconds,
                                   std::initializer_list<std::pair<double, float>> words) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate), kSilence);
  const std::size_t block = kLevelBlock * rate / 16000;
  for (const auto& [at, level] : words) {
    const auto first = static_cast<std::size_t>(at * rate);
    std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(first), block, level);
  }
  return samples;
}

// Moonshine test model ("moonshine/", "moonshine-nomask/"): for the input token t the
// decoder scores the two ids that samples 2t and 2t+1 hold (as id / 100), the lower id
// winning a tie. A step whose cache the runner fed wrongly says kMoonshineFault.
inline constexpr std::int64_t kMoonshineFault = 3;
inline constexpr std::int64_t kMoonshineHello = 4, kMoonshineWorld = 5, kMoonshineByteA = 6, kMoonshineByteLf = 7;

struct MoonshineRule {
  std::int64_t input;
  std::int64_t next_a;
  std::int64_t next_b;
};

// `count` samples of silence carrying `rules`; a token without a rule is followed by 0.
inline std::vector<float> moonshine_program(std::size_t count, const std::vector<MoonshineRule>& rules) {
  std::vector<float> samples(count, 0.0f);
  for (const MoonshineRule& rule : rules) {
    samples[static_cast<std::size_t>(2 * rule.input)] = static_cast<float>(rule.next_a) / 100.0f;
    samples[static_cast<std::size_t>(2 * rule.input + 1)] = static_cast<float>(rule.next_b) / 100.0f;
  }
  return samples;
}

// The three files of a Moonshine model folder, from "moonshine" or "moonshine-nomask".
inline void place_moonshine_model(const std::filesystem::path& folder, const std::string& source = "moonshine") {
  place_model_files(folder, {{"encoder_model.onnx", source + "/encoder_model.onnx"},
                             {"decoder_model_merged.onnx", source + "/decoder_model_merged.onnx"},
                             {"tokenizer.json", source + "/tokenizer.json"}});
}

// A probe that answers `readings` in turn (the last one again once they run out) and
// counts its calls in `calls`.
inline MemoryProbe scripted_probe(std::vector<MemoryReading> readings, std::shared_ptr<std::atomic<int>> calls) {
  return [readings = std::move(readings), calls = std::move(calls)] {
    const int index = calls->fetch_add(1);
    return readings[std::min<std::size_t>(static_cast<std::size_t>(index), readings.size() - 1)];
  };
}

inline constexpr std::uint64_t kPlentyOfMemory = 64ull * 1024 * 1024 * 1024;
inline const MemoryReading kNormalMemory{kPlentyOfMemory, MemoryPressure::Normal};
inline const MemoryReading kCriticalMemory{kPlentyOfMemory, MemoryPressure::Critical};

// The refusal texts of the memory gate, word for word.
inline const std::string kRefusalAdvice =
    "Your audio and existing transcript are saved. Close other apps or choose Medium quality in Settings, then click "
    "Retranscribe. Transcription will not restart automatically.";
inline const std::string kRefusalUnreadable =
    "Could not check available RAM for transcription. Could not read the system's memory pressure. " + kRefusalAdvice;
inline const std::string kRefusalSizeUnknown = "Could not check available RAM for transcription. " + kRefusalAdvice;
inline const std::string kRefusalCritical =
    "Not enough available RAM for transcription. The system reports critical memory pressure. " + kRefusalAdvice;
inline const std::string kRefusalBelowBudget =
    "Startup memory check blocked transcription. This computer has less physical RAM than the model's recommended "
    "working budget. You can choose Load model anyway for this attempt; critical-memory protection stays on. " +
    kRefusalAdvice;
inline const std::string kRefusalElevated =
    "Startup memory check blocked transcription. The system reports elevated memory pressure. You can choose Load "
    "model anyway for this attempt; critical-memory protection stays on. " +
    kRefusalAdvice;

}  // namespace tovalmie::testing
