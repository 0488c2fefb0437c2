/*
 * Loads one speech model into the manager and runs sample buffers through it. A caller first runs
 * `ensure_model_loaded`, which checks the configured folder, passes the memory gate and only then
 * builds the engine; `transcribe_samples` never loads a model itself. From there the variant held
 * in `loaded_engine` picks the engine path, and engine errors become plain strings at this level.
 * Only the Parakeet path runs the memory gate again and keeps a watchdog beside the call. A memory
 * refusal coming back from it empties `loaded_engine`, so the model has to pass the full gate
 * before it is used again.
 */
#include "speech/transcribe.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

// The error_code overload does not throw on a file system error such as a denied folder; that case
// simply counts as "not there".
bool path_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// The steady clock never jumps, so a change of the system time during a long load cannot distort
// the logged duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::expected<ParakeetModel, EngineError> load_parakeet_model(const fs::path& dir) {
  // This one check picks the variant for both the encoder and the decoder-joint, so the two are
  // asked for as a matching pair.
  const Quantization quantization = path_exists(dir / "encoder-model.onnx") ? Quantization::None : Quantization::Int8;
  const fs::path encoder_path = load_model_variant(dir, "encoder-model", quantization);
  const fs::path decoder_path = load_model_variant(dir, "decoder_joint-model", quantization);
  const fs::path preprocessor_path = dir / "nemo128.onnx";

  // The steps run in order and the first failure returns at once; sessions already created are
  // released as their locals go out of scope.
  auto encoder = create_onnx_session(encoder_path);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  auto decoder_joint = create_onnx_session(decoder_path);
  if (!decoder_joint) return std::unexpected(std::move(decoder_joint.error()));
  auto preprocessor = create_onnx_session(preprocessor_path);
  if (!preprocessor) return std::unexpected(std::move(preprocessor.error()));

  auto vocabulary = load_vocabulary(dir / "vocab.txt");
  if (!vocabulary) return std::unexpected(engine_io(std::move(vocabulary.error())));
  // The blank index is dereferenced below, so a vocabulary without one has to end the load here.
  if (!vocabulary->blank) return std::unexpected(engine_io(io_error_custom("InvalidData", std::string(kMissingBlank))));
  log_info(kLogParakeet, "Loaded vocabulary with {} tokens, blank_idx={}", vocabulary->tokens.size(),
           *vocabulary->blank);

  ParakeetModel model;
  model.encoder = std::move(*encoder);
  model.decoder_joint = std::move(*decoder_joint);
  model.preprocessor = std::move(*preprocessor);
  // The size must be read before the next line moves the tokens out; afterwards the source vector
  // no longer holds them.
  model.vocab_size = vocabulary->tokens.size();
  model.vocabulary = std::move(vocabulary->tokens);
  model.blank_idx = *vocabulary->blank;
  return model;
}

// The model of `kind` from `dir`; the error is the holder's whole "Failed to load" text.
std::expected<LoadedEngine, std::string> load_engine(EngineKind kind, const fs::path& dir) {
  if (kind == EngineKind::Moonshine) {
    auto model = load_moonshine_model(dir);
    if (!model)
      return std::unexpected(fmt::format("Failed to load Moonshine model: {}", fmt_engine_error_debug(model.error())));
    return LoadedEngine(std::in_place_type<MoonshineModel>, std::move(*model));
  }
  // Every kind other than Moonshine ends up here, so a new `EngineKind` value would be loaded as
  // Parakeet until it gets its own branch.
  auto model = load_parakeet_model(dir);
  if (!model)
    return std::unexpected(fmt::format("Failed to load Parakeet model: {}", fmt_engine_error_debug(model.error())));
  return LoadedEngine(std::in_place_type<ParakeetModel>, std::move(*model));
}

// Closes the watchdog's stop channel and joins its thread when the call ends, however
// it ends, so no watchdog outlives its call.
struct WatchdogGuard {
  std::shared_ptr<WatchdogStop> stop;
  std::thread thread;
  // Closing has to come before joining: as long as the gate allows, the watchdog loops until the
  // channel closes, so a join without the close could wait forever.
  ~WatchdogGuard() {
    close_watchdog_stop(*stop);
    if (thread.joinable()) thread.join();
  }
};

// One Parakeet call under its own watchdog. A refusal found in the slot after the
// watchdog has ended wins over whatever the runner returned.
std::expected<std::string, EngineError> transcribe_parakeet(TranscriptionManager& manager, ParakeetModel& model,
                                                            std::span<const float> samples) {
  // The gate runs once on the caller's thread before inference, because the watchdog waits a full
  // period before its first check. The same probe is then moved into the watchdog, so the two
  // threads never use it at the same time.
  MemoryProbe probe = manager.make_memory_probe();
  if (auto allowed = check_transcription_memory(probe, {.skip_budget_checks = true}); !allowed)
    return std::unexpected(engine_inference(std::move(allowed.error())));
  auto run_options = onnx::make_run_options();
  if (!run_options) return std::unexpected(std::move(run_options.error()));

  auto slot = std::make_shared<RefusalSlot>();
  // Declared outside the inner block so that it outlives the guard: the block stores the result,
  // then its end stops and joins the watchdog.
  std::expected<std::string, EngineError> result;
  {
    auto stop = std::make_shared<WatchdogStop>();
    // The closure holds its own shared pointers to the stop channel and the slot, and its own copy
    // of the run options, so the watchdog does not depend on this function's locals.
    auto thread = manager.start_watchdog(
        [stop, probe = std::move(probe), slot, options = *run_options]() mutable {
          transcription_memory_watchdog(std::move(stop), std::move(probe), kWatchdogPeriod, std::move(slot),
                                        std::move(options));
        });
    if (!thread)
      return std::unexpected(engine_inference(fmt::format("Could not monitor transcription memory: {}", thread.error())));
    // From here on, each way out of the block, an exception included, joins the thread. Without
    // the guard, destroying a joinable std::thread would end the process.
    WatchdogGuard guard{stop, std::move(*thread)};
    result = parakeet_tdt_transcribe(model, samples, run_options->get(), *slot);
  }
  // Read only after the join, so a refusal stored at the last moment is still seen. It replaces
  // even a finished text, and it replaces the less telling error of a terminated run.
  if (auto refusal = read_refusal(*slot)) return std::unexpected(engine_inference(std::move(*refusal)));
  return result;
}

// The Moonshine engine refuses less than 0.1 s; a recording's last window or a live
// phrase can be shorter, so it is padded with silence instead of failing the run.
std::expected<std::string, EngineError> transcribe_moonshine(MoonshineModel& model, std::span<const float> samples) {
  // `samples` may be pointed at this buffer below, so it has to live until the end of the function
  // and not just inside the branch.
  std::vector<float> padded;
  if (samples.size() < kMoonshineMinSamples) {
    padded.assign(samples.begin(), samples.end());
    padded.resize(kMoonshineMinSamples, 0.0f);
    samples = padded;
  }
  // Computed after padding, so the limit matches what the model really receives: 1000 samples
  // count as 1600 here, which is 0.1 s at 16 kHz.
  const std::uint64_t max_length = moonshine_max_length(model.variant, samples.size());
  log_debug(kLogMoonshine, "Transcribing {} samples ({:.2f}s), max_length={}", samples.size(),
            static_cast<double>(samples.size()) / kTranscribeSampleRate, max_length);
  auto ids = moonshine_transcribe(model, samples, max_length);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return moonshine_tokens_to_text(model, *ids);
}

// Merges several lambdas into one callable for std::visit by pulling each operator() into a single
// overload set. A variant alternative that no lambda accepts is then a compile error.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

// The cheap checks come first and the gate comes before any model file is opened, so a refused
// load costs almost no memory. An already loaded model returns at once, without the gate and
// without comparing it to `model_dir` or `engine_kind`.
std::expected<void, std::string> ensure_model_loaded(TranscriptionManager& manager, bool allow_low_memory) {
  if (manager.loaded_engine) return {};
  if (manager.model_dir.empty()) return std::unexpected(std::string(kNoModelPath));
  log_info(kLogTranscribe, "Lazy-reloading model from: {}", manager.model_dir);
  const fs::path dir(manager.model_dir);
  if (!path_exists(dir))
    return std::unexpected(fmt::format(
        "The transcription model is missing: {}\nDownload it from Settings \u2192 Transcription.", manager.model_dir));

  // Uses the same file check as the Parakeet loader, so budget and variant agree. A Moonshine
  // folder spells its encoder with an underscore, so it gets the 2 GiB budget.
  const std::uint64_t budget = path_exists(dir / "encoder-model.onnx") ? kPlainModelBudget : kInt8ModelBudget;
  const MemoryProbe probe = manager.make_memory_probe();
  if (auto allowed = check_transcription_memory(
          probe, {.skip_budget_checks = false, .allow_low_memory = allow_low_memory, .budget_bytes = budget});
      !allowed)
    return std::unexpected(std::move(allowed.error()));

  const bool moonshine = manager.engine_kind == EngineKind::Moonshine;
  log_info(kLogTranscribe, "Loading {} model from: {}", moonshine ? "moonshine" : "parakeet", manager.model_dir);
  const auto start = std::chrono::steady_clock::now();
  auto engine = load_engine(manager.engine_kind, dir);
  if (!engine) return std::unexpected(std::move(engine.error()));
  manager.loaded_engine.emplace(std::move(*engine));
  log_info(kLogTranscribe, "Model loaded in {:.1f}s", seconds_since(start));
  return {};
}

std::expected<std::string, std::string> transcribe_samples(TranscriptionManager& manager,
                                                           std::span<const float> samples) {
  if (samples.empty()) return std::string();
  if (!manager.loaded_engine) return std::unexpected(std::string(kNoModelLoaded));
  log_info(kLogTranscribe, "Transcribing {} samples ({:.1f}s of audio)...", samples.size(),
           static_cast<double>(samples.size()) / kTranscribeSampleRate);
  const auto start = std::chrono::steady_clock::now();

  // Both lambdas spell out the same return type because std::visit requires it. Each one turns its
  // engine's error into text, so the code below handles a single kind of failure.
  std::expected<std::string, std::string> outcome = std::visit(
      Overloaded{
          [&](ParakeetModel& model) -> std::expected<std::string, std::string> {
            auto text = transcribe_parakeet(manager, model, samples);
            if (!text)
              return std::unexpected(fmt::format("Parakeet transcription failed: {}", fmt_engine_error(text.error())));
            return std::move(*text);
          },
          [&](MoonshineModel& model) -> std::expected<std::string, std::string> {
            auto text = transcribe_moonshine(model, samples);
            if (!text)
              return std::unexpected(
                  fmt::format("Moonshine transcription failed: {}", fmt_engine_error_debug(text.error())));
            return std::move(*text);
          },
      },
      *manager.loaded_engine);

  if (!outcome) {
    // The next use then loads again, through the memory gate.
    if (is_memory_block_error(outcome.error()) && manager.loaded_engine) unload_model(manager);
    return outcome;
  }
  std::string text(trim(*outcome));
  log_info(kLogTranscribe, "Transcribed in {:.1f}s ({} chars)", seconds_since(start), count_scalars(text));
  return text;
}

// Calling it with nothing loaded does nothing and logs nothing. `model_dir` and `engine_kind` stay
// as they are, so the next `ensure_model_loaded` can build the same model again.
void unload_model(TranscriptionManager& manager) {
  if (!manager.loaded_engine) return;
  log_info(kLogTranscribe, "Unloading transcription model to free memory");
  manager.loaded_engine.reset();
}

}  // namespace tovalmie
