/*
 * Runs the Moonshine engine from a model folder to text, on small test models whose answers are
 * known beforehand. The audio is a script: moonshine_program writes next-token rules into the
 * samples, and the test model follows them, so a case can name the exact ids to expect. Samples go
 * through moonshine_transcribe to token ids, and moonshine_tokens_to_text turns ids into text;
 * here the two steps are checked apart. The suite's fixture shares one loaded model between its
 * tests, while tests that need other files build a folder in a temporary directory and load that.
 */
#include "speech/moonshine.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/speech_models.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

using namespace testing;
namespace fs = std::filesystem;

using Ids = std::vector<std::int64_t>;

// One loaded test model per suite: loading is the slow part.
class Moonshine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = load_moonshine_model(test_model("moonshine"));
    ASSERT_TRUE(loaded.has_value()) << fmt_engine_error_debug(loaded.error());
    // The loaded model is moved to the heap and owned by the suite until TearDownTestSuite deletes
    // it.
    model_ = new MoonshineModel(std::move(*loaded));
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  // Valid only between a successful SetUpTestSuite and TearDownTestSuite, as the pointer is null
  // outside that span.
  static MoonshineModel& model() { return *model_; }

  // Static because GoogleTest makes a new fixture object for each test; a plain member would be
  // lost after the first one.
  static inline MoonshineModel* model_ = nullptr;
};

// Both limits are inclusive, at 16000 samples a second: 1600 samples are 0.1 s and 1,024,000 are
// 64 s. One sample beyond either limit is refused, although the message rounds to two places: 1599
// samples are 0.0999 s and read as 0.10s.
TEST_F(Moonshine, DurationLimits) {
  const struct {
    std::size_t samples;
    std::string error;  // "" = accepted
  } cases[] = {
      {1600, ""},
      {1599, "Audio duration must be between 0.1s and 64s, got 0.10s"},
      {1'024'000, ""},
      {1'024'001, "Audio duration must be between 0.1s and 64s, got 64.00s"},
      {0, "Audio duration must be between 0.1s and 64s, got 0.00s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    // Enough room for the program even below 0.1 s; the answer ends at once.
    std::vector<float> samples = moonshine_program(std::max<std::size_t>(c.samples, 4), {{1, 2, 2}});
    // Brings the case of 0 samples back from the 4 asked for above to an empty buffer.
    samples.resize(c.samples);
    auto ids = moonshine_transcribe(model(), samples, 10);
    if (c.error.empty()) {
      ASSERT_TRUE(ids.has_value()) << ids.error().text;
      // The answer keeps the start token 1 and leaves out the end token 2.
      EXPECT_EQ(*ids, Ids{1});
    } else {
      ASSERT_FALSE(ids.has_value());
      EXPECT_EQ(ids.error().kind, EngineErrorKind::Inference);
      EXPECT_EQ(ids.error().text, c.error);
    }
  }
}

TEST_F(Moonshine, GreedyDecoding) {
  const struct {
    std::string name;
    // The first number of a rule is the token just decoded, the other two are the candidates that
    // tie to follow it; the same number twice leaves a single choice. With {1, 9, 4}, tokens 9 and
    // 4 tie after 1, and the lower one, 4, is taken.
    std::vector<MoonshineRule> rules;
    // Counts the tokens after the start token: a limit of 2 on the chain 1, 5, 9, 4 gives {1, 5,
    // 9}, and a limit of 0 still gives {1}.
    std::uint64_t max_length;
    Ids expected;
  } cases[] = {
      {"a chain to the end token", {{1, 5, 5}, {5, 9, 9}, {9, 4, 4}, {4, 2, 2}}, 20, {1, 5, 9, 4}},
      {"max_length cuts the chain", {{1, 5, 5}, {5, 9, 9}, {9, 4, 4}, {4, 2, 2}}, 2, {1, 5, 9}},
      {"max_length 0", {{1, 5, 5}}, 0, {1}},
      {"the end token first", {{1, 2, 2}}, 20, {1}},
      {"a tie goes to the lower id", {{1, 9, 4}, {4, 2, 2}, {9, 2, 2}}, 20, {1, 4}},
      {"eight copies at most", {{1, 7, 7}, {7, 7, 7}}, 100, {1, 7, 7, 7, 7, 7, 7, 7, 7}},
      {"max_length before the repeat limit", {{1, 7, 7}, {7, 7, 7}}, 5, {1, 7, 7, 7, 7, 7}},
      {"a token may come back after another", {{1, 7, 7}, {7, 8, 8}, {8, 7, 7}}, 6, {1, 7, 8, 7, 8, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The run counter goes on counting from case to case, so each case takes the difference from
    // its own start.
    const onnx::RunStats before = onnx::thread_run_stats();
    auto ids = moonshine_transcribe(model(), moonshine_program(16000, c.rules), c.max_length);
    ASSERT_TRUE(ids.has_value()) << ids.error().text;
    EXPECT_EQ(*ids, c.expected);
    // One encoder run, then at most max_length decoder runs.
    EXPECT_LE(onnx::thread_run_stats().runs - before.runs, 1 + c.max_length);
  }
}

// Eight copies in a row are kept. The ninth stops the decoding and is not added to the answer,
// which is why the log speaks of 9 while the answer holds eight.
TEST_F(Moonshine, RepeatLimitIsLogged) {
  LogCapture log;
  auto ids = moonshine_transcribe(model(), moonshine_program(16000, {{1, 7, 7}, {7, 7, 7}}), 100);
  ASSERT_TRUE(ids.has_value());
  EXPECT_NE(log.text().find("[WARN][moonshine] Greedy decode: token 7 repeated 9 consecutive times, stopping"),
            std::string::npos)
      << log.text();

  // A limit of 8 ends the decoding right after the eighth 7, so the ninth that would cause the
  // warning is never reached. The new capture keeps the first run's warning out of this check.
  LogCapture quiet;
  ASSERT_TRUE(moonshine_transcribe(model(), moonshine_program(16000, {{1, 7, 7}, {7, 7, 7}}), 8).has_value());
  EXPECT_EQ(quiet.text().find("Greedy decode"), std::string::npos);
}

TEST_F(Moonshine, MaskInputsOnlyWhenDeclared) {
  // Shows that the shared model's encoder does declare a mask; without this the cases that take
  // their encoder from "moonshine" would prove nothing about passing one.
  EXPECT_EQ(model().encoder_inputs, (std::vector<std::string>{"input_values", "attention_mask"}));
  TempDir dir;
  const std::vector<float> samples = moonshine_program(3200, {{1, 4, 4}, {4, 5, 5}, {5, 2, 2}});
  const struct {
    std::string name, encoder, decoder;
  } cases[] = {
      {"no masks", "moonshine-nomask", "moonshine-nomask"},
      {"encoder mask only", "moonshine", "moonshine-nomask"},
      {"decoder mask only", "moonshine-nomask", "moonshine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoder and decoder come from different models, so each one's mask is decided by its own
    // declared inputs. The tokenizer is the same in all cases.
    place_model_files(dir / c.name, {{"encoder_model.onnx", c.encoder + "/encoder_model.onnx"},
                                     {"decoder_model_merged.onnx", c.decoder + "/decoder_model_merged.onnx"},
                                     {"tokenizer.json", "moonshine/tokenizer.json"}});
    auto loaded = load_moonshine_model(dir / c.name);
    ASSERT_TRUE(loaded.has_value()) << fmt_engine_error_debug(loaded.error());
    // A model refuses inputs it does not declare, so a run proves none was added.
    auto ids = moonshine_transcribe(*loaded, samples, 10);
    ASSERT_TRUE(ids.has_value()) << ids.error().text;
    EXPECT_EQ(*ids, (Ids{1, 4, 5}));
  }
}

TEST_F(Moonshine, MissingOutputs) {
  TempDir dir;
  const struct {
    std::string name;
    std::pair<std::string, std::string> file;
    std::string error;
  } cases[] = {
      {"encoder", {"encoder_model.onnx", "fixtures/moonshine-encoder-no-hidden.onnx"},
       "Missing output: last_hidden_state"},
      {"decoder", {"decoder_model_merged.onnx", "fixtures/moonshine-decoder-no-logits.onnx"}, "Missing output: logits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place_moonshine_model(dir / c.name);
    // Replaces one file of a complete model, so the other half still works and the error can only
    // come from the file named in the case.
    place_model_files(dir / c.name, {c.file});
    auto loaded = load_moonshine_model(dir / c.name);
    // Loading does not look at the output names; a missing one shows only when the model runs.
    ASSERT_TRUE(loaded.has_value());
    auto ids = moonshine_transcribe(*loaded, moonshine_program(1600, {{1, 2, 2}}), 5);
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(fmt_engine_error_debug(ids.error()), "Inference(\"" + c.error + "\")");
  }
}

// The folder gains one file at a time, and each load gets one step further: the encoder is looked
// for first, then the decoder.
TEST(MoonshineLoad, FilesAreCheckedBeforeAnySession) {
  TempDir dir;
  LogCapture log;
  const fs::path folder = dir / "model";
  fs::create_directories(folder);
  auto none = load_moonshine_model(folder);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(fmt_engine_error_debug(none.error()),
            fmt::format("ModelNotFound(\"{}\")", (folder / "encoder_model.onnx").string()));

  place_model_files(folder, {{"encoder_model.onnx", "moonshine/encoder_model.onnx"}});
  auto no_decoder = load_moonshine_model(folder);
  ASSERT_FALSE(no_decoder.has_value());
  EXPECT_EQ(fmt_engine_error_debug(no_decoder.error()),
            fmt::format("ModelNotFound(\"{}\")", (folder / "decoder_model_merged.onnx").string()));
  // The capture began before the first load, so this covers both failures: a missing model file is
  // found before either session is started.
  EXPECT_EQ(log.text().find("Loading Moonshine"), std::string::npos);

  // The tokenizer is read last: its absence shows only after both sessions exist.
  place_model_files(folder, {{"decoder_model_merged.onnx", "moonshine/decoder_model_merged.onnx"}});
  auto no_tokenizer = load_moonshine_model(folder);
  ASSERT_FALSE(no_tokenizer.has_value());
  // Unlike a missing model file, a missing tokenizer comes back as the plain read error, not as
  // ModelNotFound.
  EXPECT_EQ(fmt_engine_error_debug(no_tokenizer.error()),
            "Io(Os { message: \"No such file or directory (os error 2)\" })");
  const std::string text = log.text();
  EXPECT_NE(text.find(fmt::format("[INFO][moonshine] Loading Moonshine encoder from \"{}\"...",
                                  (folder / "encoder_model.onnx").string())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Loading Moonshine decoder from"), std::string::npos);
}

TEST(MoonshineLoad, WhatTheModelHolds) {
  auto loaded = load_moonshine_model(test_model("moonshine-nomask"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->variant, 7);
  EXPECT_EQ(loaded->encoder_inputs, std::vector<std::string>{"input_values"});
  // The size together with the first and last name checks that the declared inputs are all kept,
  // in order.
  ASSERT_EQ(loaded->decoder_inputs.size(), 35u);
  EXPECT_EQ(loaded->decoder_inputs.front(), "input_ids");
  EXPECT_EQ(loaded->decoder_inputs.back(), "use_cache_branch");
  EXPECT_EQ(loaded->special_ids, (std::vector<std::uint32_t>{0, 1, 2}));
  // The vocabulary keeps the word marker U+2581 as it is; it becomes a space only when ids are
  // turned into text.
  EXPECT_EQ(loaded->vocabulary.at(4), "\u2581Hello");
  EXPECT_EQ(loaded->vocabulary.size(), 32u);
}

// An id must be a whole number from 0 to 4294967295, so 2.0, "3" and 4294967296 are skipped
// without failing the file. When texts share an id, byte order decides and not file order: "b"
// comes before "a" in the file and still wins, and "é" beats "z" because its first UTF-8 byte,
// 0xC3, is above 0x7A. A special token counts only with a valid id and a true boolean, and need
// not be in the vocabulary.
TEST(MoonshineTokenizer, Readable) {
  const struct {
    std::string name, text;
    std::map<std::uint32_t, std::string> vocabulary;
    std::vector<std::uint32_t> special_ids;
  } cases[] = {
      {"no added_tokens", R"({"model":{"vocab":{"a":0,"b":1}}})", {{0, "a"}, {1, "b"}}, {}},
      {"the later text in byte order wins an id", R"({"model":{"vocab":{"b":5,"a":5,"\u00e9":6,"z":6}}})",
       {{5, "b"}, {6, "\u00e9"}}, {}},
      {"values that are no token ids are skipped",
       R"({"model":{"vocab":{"a":1,"b":-1,"c":2.0,"d":"3","e":null,"f":4294967296,"g":4294967295}}})",
       {{1, "a"}, {4294967295u, "g"}}, {}},
      {"special tokens in file order",
       R"({"added_tokens":[{"id":9,"special":true},{"id":3,"special":false},{"id":4},{"id":-1,"special":true},
           {"id":"5","special":true},{"special":true},7,{"id":2,"special":"true"},{"id":1,"special":true}],
           "model":{"vocab":{"a":0}}})",
       {{0, "a"}}, {9, 1}},
      {"added_tokens that is no array", R"({"added_tokens":{"id":1,"special":true},"model":{"vocab":{"a":0}}})",
       {{0, "a"}}, {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(dir / "tokenizer.json", c.text).has_value());
    auto tokenizer = read_moonshine_tokenizer(dir / "tokenizer.json");
    ASSERT_TRUE(tokenizer.has_value()) << fmt_engine_error_debug(tokenizer.error());
    EXPECT_EQ(tokenizer->vocabulary, c.vocabulary);
    EXPECT_EQ(tokenizer->special_ids, c.special_ids);
  }
}

// A vocabulary without a single usable id is refused just like a missing one. Syntax errors give
// line and column counted from 1: in the second line of the broken text, x is the 13th character.
TEST(MoonshineTokenizer, Refused) {
  const std::string kNoVocabulary = "Config(\"No vocabulary found in tokenizer.json\")";
  const struct {
    std::string name, text, error;
  } cases[] = {
      {"only strings", R"({"model":{"vocab":{"a":"x","b":"y"}}})", kNoVocabulary},
      {"an empty vocab", R"({"model":{"vocab":{}}})", kNoVocabulary},
      {"vocab is a list", R"({"model":{"vocab":[["a",0]]}})", kNoVocabulary},
      {"no model", R"({"vocab":{"a":0}})", kNoVocabulary},
      {"not JSON", "{\"model\":\n  {\"vocab\": x}}", "Config(\"expected value at line 2 column 13\")"},
      {"text after the value", R"({"model":{"vocab":{"a":0}}} x)", "Config(\"trailing characters at line 1 column 29\")"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(dir / "tokenizer.json", c.text).has_value());
    auto tokenizer = read_moonshine_tokenizer(dir / "tokenizer.json");
    ASSERT_FALSE(tokenizer.has_value());
    EXPECT_EQ(fmt_engine_error_debug(tokenizer.error()), c.error);
  }
}

TEST(MoonshineText, PiecesToText) {
  // No files are loaded: turning ids into text needs only the vocabulary and the special ids set
  // here.
  MoonshineModel model;
  // A byte piece holds exactly two characters between "<0x" and ">", read as a hexadecimal number
  // where a plus sign is accepted and a minus is not: "<0x+A>" is byte 10, a line feed, while
  // "<0x-A>" and "<0x041>" stay text. Bytes are gathered before they are read as UTF-8, so C3 and
  // A9 together give "é", and C3 alone gives U+FFFD.
  model.vocabulary = {{0, "<unk>"},   {1, "<s>"},        {2, "</s>"},   {4, "\u2581Hello"}, {5, "\u2581world"},
                      {6, "<0x41>"},  {7, "<0x+A>"},     {8, "<0xZZ>"}, {10, "<0xC3>"},     {11, "<0xA9>"},
                      {12, "<0x-A>"}, {13, "<0x041>"},   {14, "x\u2581y"}};
  model.special_ids = {0, 1, 2};
  const struct {
    std::string name;
    Ids ids;
    std::string text;
  } cases[] = {
      {"words, bytes and a line feed", {1, 4, 5, 6, 7}, "Hello worldA\n"},
      {"special and unknown ids are skipped", {1, 0, 99, -1, 4, 2}, "Hello"},
      {"pieces that are no byte stay text", {8, 12, 13}, "<0xZZ><0x-A><0x041>"},
      {"bytes join into one character", {10, 11}, "\u00e9"},
      {"a lone byte that is no UTF-8", {4, 10}, "Hello\uFFFD"},
      {"only one leading space goes", {4, 4}, "Hello Hello"},
      {"a marker inside a piece", {14}, "x y"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(moonshine_tokens_to_text(model, c.ids), c.text);
  }
}

// The limit grows with the audio at a rate set by the variant, and fractions round up. Variant 7
// allows 6 tokens for 16000 samples: one sample more gives 7, and 1600 samples, worth 0.6, give 1.
// No audio gives 0.
TEST(MoonshineText, LengthLimit) {
  const struct {
    std::uint8_t variant;
    std::size_t samples;
    std::uint64_t max_length;
  } cases[] = {
      {7, 16000, 6}, {7, 1600, 1}, {7, 0, 0}, {7, 16001, 7}, {1, 16000, 13}, {5, 32000, 16}, {0, 8000, 3},
  };
  for (const auto& c : cases) {
    // The cast makes the variant print as a number; a std::uint8_t would be streamed as a
    // character.
    SCOPED_TRACE(::testing::Message() << int(c.variant) << " " << c.samples);
    EXPECT_EQ(moonshine_max_length(c.variant, c.samples), c.max_length);
  }
}

}  // namespace
}  // namespace tovalmie
