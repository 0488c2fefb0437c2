/*
 * Checks how a model gets into memory, is used and is dropped again: the vocabulary reader, the
 * choice between int8 and plain files, session creation, and the TranscriptionManager that joins
 * them. The manager tests share the Holder fixture with its model folder, log capture and scripted
 * memory probes. ensure_model_loaded comes first, since it passes the memory gate and fills
 * loaded_engine. For Parakeet, transcribe_samples then checks memory again and runs the engine
 * under a watchdog; a memory refusal drops the engine, while the other errors tested here keep it.
 */
#include "speech/transcribe.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/speech_models.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
const std::string kFailed = "Parakeet transcription failed: inference error: ";

// Every probe the manager makes answers `readings` in turn; `made` counts the probes,
// that is, the gate's runs at load plus one per Parakeet call.
std::function<MemoryProbe()> probes(std::vector<MemoryReading> readings, std::shared_ptr<std::atomic<int>> made) {
  return [readings = std::move(readings), made = std::move(made)] {
    made->fetch_add(1);
    // A new position counter makes each probe start at readings[0]. With a shared one, the second
    // probe would go on where the first had stopped, and a script such as normal, critical would
    // mean something else for each call.
    return scripted_probe(readings, std::make_shared<std::atomic<int>>(0));
  };
}

TEST(Vocabulary, LinesIdsAndTheBlank) {
  // The result has one entry per id up to the highest accepted one, with empty strings in the
  // gaps: a highest id of 9 gives ten entries, and an empty file still gives one. In "b  4" the
  // second space leaves an empty piece where the id should be, so the line is skipped and entry 4
  // stays empty.
  const struct {
    std::string name, text;
    // Trailing white space is cut from the line and not from the token, so the token x keeps the
    // space that its last word marker turns into.
    std::vector<std::string> tokens;
    // Empty without a <blk> line, which the reader accepts and the Parakeet load rejects. With two
    // such lines both tokens stay in the list and the later id, 3, is reported.
    std::optional<std::uint32_t> blank;
  } cases[] = {
      {"ids with a gap", "a 0\nb 1\nc 2\nd 3\ne 4\nz 9\n", {"a", "b", "c", "d", "e", "", "", "", "", "z"}, std::nullopt},
      {"malformed lines are skipped, extra pieces ignored", "a 3\nb  4\nc x\nd\ne 5 extra\n",
       {"", "", "", "a", "", "e"}, std::nullopt},
      {"a lone blank", "<blk> 0", {"<blk>"}, 0},
      {"CRLF endings; the last blank line wins", "\u2581hi 0\r\n<blk> 1\r\nx 2\r\n<blk> 3\r\n",
       {" hi", "<blk>", "x", "<blk>"}, 3},
      {"a later line replaces an id", "a 0\nb 0\n", {"b"}, std::nullopt},
      {"a plus sign is allowed; other signs are not", "a +2\nb -1\n", {"", "", "a"}, std::nullopt},
      {"overflowing and absurd ids are skipped", "a 99999999999999999999999\nb 2000000\nc 1\n", {"", "c"},
       std::nullopt},
      {"trailing white space goes before the split", "a 1 \t\n<blk> 0\u3000\n", {"<blk>", "a"}, 0},
      {"word markers become spaces", "\u2581\u2581x\u2581 0\n", {"  x "}, std::nullopt},
      {"nothing at all", "", {""}, std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(dir / "vocab.txt", c.text).has_value());
    auto vocabulary = load_vocabulary(dir / "vocab.txt");
    ASSERT_TRUE(vocabulary.has_value()) << vocabulary.error().message;
    EXPECT_EQ(vocabulary->tokens, c.tokens);
    EXPECT_EQ(vocabulary->blank, c.blank);
  }
}

TEST(Vocabulary, UnreadableFiles) {
  TempDir dir;
  auto missing = load_vocabulary(dir / "vocab.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fmt_io_error(missing.error()), "No such file or directory (os error 2)");

  // 0xFF cannot occur in UTF-8. One bad byte fails the whole file, good first line included,
  // whereas a malformed line is merely skipped.
  ASSERT_TRUE(write_file(dir / "vocab.txt", "a 0\n\xff 1\n").has_value());
  auto invalid = load_vocabulary(dir / "vocab.txt");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(fmt_io_error_debug(invalid.error()), "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }");
}

// Only the int8 encoder exists here. The plain path is returned even though no plain file is
// there, so a missing file shows up later, when the session is created.
TEST(ModelFiles, VariantChoice) {
  TempDir dir;
  LogCapture log;
  // One letter is enough, since the choice depends on the file's presence and not on its contents.
  ASSERT_TRUE(write_file(dir / "encoder-model.int8.onnx", "x").has_value());
  EXPECT_EQ(load_model_variant(dir.path(), "encoder-model", Quantization::None), dir / "encoder-model.onnx");
  EXPECT_EQ(load_model_variant(dir.path(), "encoder-model", Quantization::Int8), dir / "encoder-model.int8.onnx");
  EXPECT_EQ(load_model_variant(dir.path(), "decoder_joint-model", Quantization::Int8), dir / "decoder_joint-model.onnx");
  EXPECT_EQ(load_model_variant(dir.path(), "encoder-model", Quantization::Fp16), dir / "encoder-model.onnx");
  const std::string text = log.text();
  EXPECT_NE(text.find(fmt::format("[INFO][model_files] Loading int8 model: {}", (dir / "encoder-model.int8.onnx").string())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("[WARN][model_files] int8 model not found at {}, falling back to "
                                  "decoder_joint-model.onnx",
                                  (dir / "decoder_joint-model.int8.onnx").string())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("fp16 model not found at {}, falling back to encoder-model.onnx",
                                  (dir / "encoder-model.fp16.onnx").string())),
            std::string::npos);
}

TEST(ModelFiles, SessionLogsItsInputsAndOutputs) {
  LogCapture log;
  auto session = create_onnx_session(test_model("level/nemo128.onnx"));
  ASSERT_TRUE(session.has_value()) << session.error().text;
  const std::string text = log.text();
  // Free dimensions are logged by name, such as N, and fixed ones as numbers.
  EXPECT_NE(text.find("Model input: name=waveforms, type=float32[1, N]"), std::string::npos) << text;
  EXPECT_NE(text.find("Model input: name=waveforms_lens, type=int64[1]"), std::string::npos);
  EXPECT_NE(text.find("Model output: name=features, type=float32[1, 1, T]"), std::string::npos);

  TempDir dir;
  auto missing = create_onnx_session(dir / "nope.onnx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, fmt::format("File at `{}` does not exist", (dir / "nope.onnx").string()));
}

// A manager on a model folder in a temporary folder, with memory figures from a script.
class Holder : public ::testing::Test {
 protected:
  // The model folder is named but not created, so each test decides what is in it. Normal memory
  // lets the gate pass unless a test sets another script.
  Holder() {
    manager_.model_dir = (dir_ / "model").string();
    set_memory({kNormalMemory});
  }
  void set_memory(std::vector<MemoryReading> readings) { manager_.make_memory_probe = probes(std::move(readings), made_); }
  fs::path model() const { return dir_ / "model"; }

  // Members are destroyed in reverse order, so the manager and its sessions go before the log
  // capture and the folder.
  TempDir dir_;
  LogCapture log_;
  // Keeps counting across set_memory, so tests that change the script compare with a value taken
  // beforehand.
  std::shared_ptr<std::atomic<int>> made_ = std::make_shared<std::atomic<int>>(0);
  TranscriptionManager manager_;
};

TEST_F(Holder, NothingToLoad) {
  manager_.model_dir.clear();
  EXPECT_EQ(ensure_model_loaded(manager_, false).error(), "No model path configured. Download a model first.");
  manager_.model_dir = model().string();
  EXPECT_EQ(ensure_model_loaded(manager_, false).error(),
            fmt::format("The transcription model is missing: {}\nDownload it from Settings \u2192 Transcription.",
                        model().string()));
  // Both refusals, for an unset path and for a folder that does not exist, come before the first
  // memory probe.
  EXPECT_EQ(made_->load(), 0);
  EXPECT_FALSE(manager_.loaded_engine.has_value());
}

// Plain files need 3 GiB and int8 files 2 GiB, and a total equal to the budget is enough:
// 3221225472 bytes pass for plain files, one byte less is refused. The int8 row with 3 GiB - 1
// would fail under the plain budget. allow_low_memory lifts the refusals for a low total and for
// elevated pressure, but not those for critical pressure, unreadable pressure or a total of 0.
TEST_F(Holder, GateAtLoadUsesTheBudgetOfTheFiles) {
  const struct {
    bool int8;
    std::uint64_t total;
    std::optional<MemoryPressure> pressure;
    bool allow_low_memory;
    std::string refusal;  // "" = loaded
  } cases[] = {
      {false, 3 * kGiB, MemoryPressure::Normal, false, ""},
      {false, 3 * kGiB - 1, MemoryPressure::Normal, false, kRefusalBelowBudget},
      {false, 3 * kGiB - 1, MemoryPressure::Normal, true, ""},
      {false, 3 * kGiB + 1, MemoryPressure::Warning, false, kRefusalElevated},
      {false, 3 * kGiB + 1, MemoryPressure::Warning, true, ""},
      {false, 3 * kGiB + 1, MemoryPressure::Critical, true, kRefusalCritical},
      {true, 2 * kGiB, MemoryPressure::Normal, false, ""},
      {true, 3 * kGiB - 1, MemoryPressure::Normal, false, ""},
      {true, 2 * kGiB - 1, MemoryPressure::Normal, false, kRefusalBelowBudget},
      {true, 2 * kGiB - 1, MemoryPressure::Normal, true, ""},
      {true, 2 * kGiB, std::nullopt, true, kRefusalUnreadable},
      {true, 0, MemoryPressure::Normal, true, kRefusalSizeUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.int8 ? "int8 " : "plain ") << c.total << " pressure "
                                      << (c.pressure ? static_cast<int>(*c.pressure) : -1) << " allow "
                                      << c.allow_low_memory);
    // Files of the row before must go, or an int8 encoder could stay beside the plain files and
    // change the budget.
    fs::remove_all(model());
    if (c.int8)
      place_model_files(model(), {{"nemo128.onnx", "level/nemo128.onnx"},
                                  {"encoder-model.int8.onnx", "level/encoder-model.onnx"},
                                  {"decoder_joint-model.int8.onnx", "level/decoder_joint-model.onnx"},
                                  {"vocab.txt", "level/vocab.txt"}});
    else
      place_level_model(model());
    // ensure_model_loaded returns at once when an engine is present, so without this the gate
    // would not run for a row that follows a successful load.
    unload_model(manager_);
    set_memory({{c.total, c.pressure}});
    auto loaded = ensure_model_loaded(manager_, c.allow_low_memory);
    EXPECT_EQ(loaded.has_value() ? "" : loaded.error(), c.refusal);
    EXPECT_EQ(manager_.loaded_engine.has_value(), c.refusal.empty());
  }
}

TEST_F(Holder, LoadsAndTranscribes) {
  place_level_model(model());
  ASSERT_TRUE(ensure_model_loaded(manager_, false).has_value());
  ASSERT_TRUE(manager_.loaded_engine.has_value());
  const auto& parakeet = std::get<ParakeetModel>(*manager_.loaded_engine);
  // Nine entries with the blank last, at id 8. The space in " hello" comes from a word marker; the
  // transcript below starts without it because the clean-up drops a leading space.
  EXPECT_EQ(parakeet.vocab_size, 9u);
  EXPECT_EQ(parakeet.blank_idx, 8u);
  EXPECT_EQ(parakeet.vocabulary[1], " hello");

  auto text = transcribe_samples(manager_, level_blocks({kHello, kWorld, kComma}));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "hello world,");
  EXPECT_EQ(transcribe_samples(manager_, level_blocks({kSilence})).value_or("<error>"), "");

  const std::string log = log_.text();
  // Durations vary, so those lines are matched by their fixed parts. 2400 samples at 16 kHz last
  // 0.15 s, logged as 0.1. Each line must occur, but the order is not checked.
  for (const std::string& line :
       {fmt::format("[INFO][tovalmie::transcribe] Lazy-reloading model from: {}", model().string()),
        fmt::format("[INFO][tovalmie::transcribe] Loading parakeet model from: {}", model().string()),
        std::string("[INFO][tovalmie::parakeet] Loaded vocabulary with 9 tokens, blank_idx=8"),
        fmt::format("[INFO][model_files] Loaded 9 vocab tokens from {}", (model() / "vocab.txt").string()),
        std::string("[INFO][tovalmie::transcribe] Model loaded in "),
        std::string("[INFO][tovalmie::transcribe] Transcribing 2400 samples (0.1s of audio)..."),
        std::string("chars)")})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(Holder, LoadedModelReturnsAtOnce) {
  place_level_model(model());
  ASSERT_TRUE(ensure_model_loaded(manager_, false).has_value());
  const int gates = made_->load();
  const std::string log = log_.text();
  // Critical pressure would refuse a new load even with allow_low_memory, so success with an
  // unchanged count and log shows that neither the gate nor the loader ran.
  set_memory({kCriticalMemory});
  EXPECT_TRUE(ensure_model_loaded(manager_, true).has_value());
  EXPECT_TRUE(ensure_model_loaded(manager_, false).has_value());
  EXPECT_EQ(made_->load(), gates);
  EXPECT_EQ(log_.text(), log);
}

TEST_F(Holder, TranscribingWithoutAModel) {
  // Empty input gets empty text before the manager asks for an engine; the same call with samples
  // fails.
  EXPECT_EQ(transcribe_samples(manager_, {}).value_or("<error>"), "");
  EXPECT_EQ(transcribe_samples(manager_, level_blocks({kHello})).error(),
            "No model loaded. Run the download script first.");
  EXPECT_EQ(log_.text(), "");
}

// In the first case the int8 encoder makes the load look for an int8 decoder too. None is there,
// so the path falls back to the plain name, and that is the file the error reports.
TEST_F(Holder, LoadFailures) {
  const std::pair<std::string, std::string> kPreprocessor{"nemo128.onnx", "level/nemo128.onnx"},
      kEncoder{"encoder-model.onnx", "level/encoder-model.onnx"},
      kDecoder{"decoder_joint-model.onnx", "level/decoder_joint-model.onnx"}, kVocabulary{"vocab.txt", "level/vocab.txt"};
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> vocabulary_text;
    std::string error;  // "@" stands for the model folder
  } cases[] = {
      {"an int8 file falls back to a plain file that is missing",
       {kPreprocessor, {"encoder-model.int8.onnx", "level/encoder-model.onnx"}, kVocabulary},
       std::nullopt,
       "Failed to load Parakeet model: Inference(\"File at `@/decoder_joint-model.onnx` does not exist\")"},
      {"no preprocessor", {kEncoder, kDecoder, kVocabulary}, std::nullopt,
       "Failed to load Parakeet model: Inference(\"File at `@/nemo128.onnx` does not exist\")"},
      {"a vocabulary without <blk>", {kPreprocessor, kEncoder, kDecoder}, "a 0\nb 1\n",
       "Failed to load Parakeet model: Io(Custom { kind: InvalidData, error: \"Missing <blk> token in vocabulary\" })"},
      {"no vocabulary", {kPreprocessor, kEncoder, kDecoder}, std::nullopt,
       "Failed to load Parakeet model: Io(Os { message: \"No such file or directory (os error 2)\" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left from the case before could fill the gap under test. The folder is then made anew
    // because copy_file does not create it.
    fs::remove_all(model());
    fs::create_directories(model());
    for (const auto& [name, source] : c.files) fs::copy_file(test_model(source), model() / name);
    if (c.vocabulary_text) {
      ASSERT_TRUE(write_file(model() / "vocab.txt", *c.vocabulary_text).has_value());
    }
    auto loaded = ensure_model_loaded(manager_, false);
    ASSERT_FALSE(loaded.has_value());
    std::string expected = c.error;
    // The temporary path is known only at run time. The vocabulary errors carry no path and no @,
    // so they stay as they are.
    if (const std::size_t at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, model().string());
    EXPECT_EQ(loaded.error(), expected);
    EXPECT_FALSE(manager_.loaded_engine.has_value());
  }
}

TEST_F(Holder, BrokenModelFileReportsTheRuntimeMessage) {
  place_level_model(model());
  ASSERT_TRUE(write_file(model() / "encoder-model.onnx", "not a model").has_value());
  auto loaded = ensure_model_loaded(manager_, false);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("Failed to load Parakeet model: Inference(\"")) << loaded.error();
  // The runtime's wording is left open; being longer than the frame with empty quotes proves that
  // some message was passed on.
  EXPECT_GT(loaded.error().size(), std::string("Failed to load Parakeet model: Inference(\"\")").size());
}

// The mix of the first case in LoadFailures, but with the plain decoder present, so the fallback
// ends in a working model and a warning.
TEST_F(Holder, Int8FallbackWarnsAndLoads) {
  place_model_files(model(), {{"nemo128.onnx", "level/nemo128.onnx"},
                              {"encoder-model.int8.onnx", "level/encoder-model.onnx"},
                              {"decoder_joint-model.onnx", "level/decoder_joint-model.onnx"},
                              {"vocab.txt", "level/vocab.txt"}});
  ASSERT_TRUE(ensure_model_loaded(manager_, false).has_value());
  EXPECT_NE(log_.text().find(fmt::format("[WARN][model_files] int8 model not found at {}, falling back to "
                                         "decoder_joint-model.onnx",
                                         (model() / "decoder_joint-model.int8.onnx").string())),
            std::string::npos)
      << log_.text();
  EXPECT_EQ(transcribe_samples(manager_, level_blocks({kWorld})).value_or("<error>"), "world");
}

TEST_F(Holder, RefusalBeforeTheRunUnloadsTheModel) {
  place_level_model(model());
  ASSERT_TRUE(ensure_model_loaded(manager_, false).has_value());
  // Memory turns critical after the load, so it is the check before the run that refuses, and the
  // engine is dropped to free its memory.
  set_memory({kCriticalMemory});
  auto text = transcribe_samples(manager_, level_blocks({kHello}));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), kFailed + kRefusalCritical);
  EXPECT_FALSE(manager_.loaded_engine.has_value());
  EXPECT_NE(log_.text().find("Unloading transcription model to free memory"), std::string::npos);

  // The next load goes through the gate again.
  const int gates = made_->load();
  EXPECT_EQ(ensure_model_loaded(manager_, true).error(), kRefusalCritical);
  EXPECT_EQ(made_->load(), gates + 1);
}

TEST_F(Holder, WatchdogStopsASlowEncoderWithTheCriticalRefusal) {
  place_level_model(model());
  // place_level_model has already put an encoder there, and copy_file would fail without
  // overwrite_existing.
  fs::copy_file(test_model("fixtures/encoder-slow.onnx"), model() / "encoder-model.onnx",
                fs::copy_options::overwrite_existing);
  ASSERT_TRUE(ensure_model_loaded(manager_, false).has_value());
  // Each probe: normal for the holder's check before the run, critical from the
  // watchdog's first check on, 200 ms into the encoder run.
  set_memory({kNormalMemory, kCriticalMemory});
  const int gates = made_->load();
  auto text = transcribe_samples(manager_, level_blocks({kHello}));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), kFailed + kRefusalCritical);
  EXPECT_FALSE(manager_.loaded_engine.has_value());
  // One probe serves the whole call: the check before the run takes its first reading and the
  // watchdog the next, so the count rises by one.
  EXPECT_EQ(made_->load(), gates + 1);

  // The script is unchanged, yet this load passes, because its new probe starts again at the
  // normal reading.
  EXPECT_TRUE(ensure_model_loaded(manager_, false).has_value());
  EXPECT_EQ(made_->load(), gates + 2);
}

// Each triple holds the previous token and then the next one, here the same in both places. The
// first program runs from 1 through Hello, world, byte A and the line feed to 2, which ends the
// text. The second goes round between Hello and world without reaching 2, so the limit ends it
// after six tokens, or three pairs.
TEST_F(Holder, MoonshineLoadsAndTranscribes) {
  manager_.engine_kind = EngineKind::Moonshine;
  place_moonshine_model(model());
  ASSERT_TRUE(ensure_model_loaded(manager_, false).has_value());
  ASSERT_TRUE(std::holds_alternative<MoonshineModel>(*manager_.loaded_engine));

  // Byte pieces and word markers; the line feed of "<0x+A>" goes with the trim.
  auto text = transcribe_samples(manager_, moonshine_program(16000, {{1, kMoonshineHello, kMoonshineHello},
                                                                     {kMoonshineHello, kMoonshineWorld, kMoonshineWorld},
                                                                     {kMoonshineWorld, kMoonshineByteA, kMoonshineByteA},
                                                                     {kMoonshineByteA, kMoonshineByteLf, kMoonshineByteLf},
                                                                     {kMoonshineByteLf, 2, 2}}));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "Hello worldA");

  // One second allows six tokens.
  auto cut = transcribe_samples(manager_, moonshine_program(16000, {{1, kMoonshineHello, kMoonshineHello},
                                                                    {kMoonshineHello, kMoonshineWorld, kMoonshineWorld},
                                                                    {kMoonshineWorld, kMoonshineHello, kMoonshineHello}}));
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(*cut, "Hello world Hello world Hello world");

  const std::string log = log_.text();
  EXPECT_NE(log.find(fmt::format("[INFO][tovalmie::transcribe] Loading moonshine model from: {}", model().string())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO][tovalmie::transcribe] Transcribed in "), std::string::npos);
}

TEST_F(Holder, MoonshineShortInputIsPadded) {
  manager_.engine_kind = EngineKind::Moonshine;
  place_moonshine_model(model());
  ASSERT_TRUE(ensure_model_loaded(manager_, false).has_value());
  // 100 samples are about 6 ms at 16 kHz, and they still yield a word instead of an error.
  auto text = transcribe_samples(manager_, moonshine_program(100, {{1, kMoonshineHello, kMoonshineHello}}));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "Hello");
}

TEST_F(Holder, MoonshineFailures) {
  manager_.engine_kind = EngineKind::Moonshine;
  // With the folder in place the load gets past the message that NothingToLoad expects, and the
  // engine's own loader names the encoder file it lacks.
  fs::create_directories(model());
  EXPECT_EQ(ensure_model_loaded(manager_, false).error(),
            fmt::format("Failed to load Moonshine model: ModelNotFound(\"{}\")", (model() / "encoder_model.onnx").string()));
  EXPECT_FALSE(manager_.loaded_engine.has_value());

  place_moonshine_model(model());
  // Only the decoder is replaced. It still loads, and the missing output is noticed during the
  // transcription.
  place_model_files(model(), {{"decoder_model_merged.onnx", "fixtures/moonshine-decoder-no-logits.onnx"}});
  ASSERT_TRUE(ensure_model_loaded(manager_, false).has_value());
  auto text = transcribe_samples(manager_, moonshine_program(1600, {{1, 2, 2}}));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "Moonshine transcription failed: Inference(\"Missing output: logits\")");
  EXPECT_TRUE(manager_.loaded_engine.has_value());  // not a memory refusal
}

TEST_F(Holder, WatchdogThatCannotStartStopsTheCall) {
  place_level_model(model());
  ASSERT_TRUE(ensure_model_loaded(manager_, false).has_value());
  bool started = false;
  // Takes the place of the thread start and reports a failure. Getting here means that the memory
  // check before the run has passed.
  manager_.start_watchdog = [&](std::function<void()>) -> std::expected<std::thread, std::string> {
    started = true;
    return std::unexpected("Resource temporarily unavailable (os error 11)");
  };
  // Taken after the load and right before the call, so an equal count afterwards means that this
  // call added no run.
  const onnx::RunStats before = onnx::thread_run_stats();
  auto text = transcribe_samples(manager_, level_blocks({kHello}));
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(started);
  EXPECT_EQ(text.error(), kFailed + "Could not monitor transcription memory: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(onnx::thread_run_stats().runs, before.runs);  // the runner never ran
  EXPECT_TRUE(manager_.loaded_engine.has_value());       // not a memory refusal
}

}  // namespace
}  // namespace tovalmie
