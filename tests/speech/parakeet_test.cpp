/*
 * Runs parakeet_tdt_transcribe and clean_up_spacing on small ONNX models and checks the texts and
 * errors they return. A Pieces value names the files, load() builds a model from them, and
 * transcribe() runs it with an empty refusal slot. With the level files the samples spell out
 * words; with the scripted files, script() writes into the samples what the decoder is to answer
 * at a given frame and emission count. The table of model failures swaps in one fixture per row
 * and expects the load to succeed and the transcription to fail.
 */
#include "speech/parakeet.h"

#include <gtest/gtest.h>

#include "speech/transcribe.h"
#include "support/speech_models.h"

namespace tovalmie {
namespace {

using namespace testing;

// The three sessions and the vocabulary of a runner, each from a generated file.
struct Pieces {
  // The defaults form a complete set, so load({}) gives the level model and an initializer such as
  // {.encoder = ...} replaces one file and keeps the other three.
  std::string preprocessor = "level/nemo128.onnx";
  std::string encoder = "level/encoder-model.onnx";
  std::string decoder = "level/decoder_joint-model.onnx";
  std::string vocabulary = "level/vocab.txt";
};

const Pieces kScripted{"scripted/nemo128.onnx", "scripted/encoder-model.onnx", "scripted/decoder_joint-model.onnx",
                       "scripted/vocab.txt"};

std::expected<ParakeetModel, std::string> load(const Pieces& pieces) {
  ParakeetModel model;
  // Sessions are stored through pointers because the loop variables are copies.
  for (auto [session, file] : {std::pair{&model.preprocessor, pieces.preprocessor},
                               std::pair{&model.encoder, pieces.encoder}, std::pair{&model.decoder_joint, pieces.decoder}}) {
    auto loaded = create_onnx_session(test_model(file));
    if (!loaded) return std::unexpected(file + ": " + loaded.error().text);
    *session = std::move(*loaded);
  }
  auto vocabulary = load_vocabulary(test_model(pieces.vocabulary));
  if (!vocabulary || !vocabulary->blank) return std::unexpected("vocabulary " + pieces.vocabulary);
  // Read the size before the next line moves the tokens away. From here on vocab_size is a number
  // of its own, which tests below let differ from the length of the list.
  model.vocab_size = vocabulary->tokens.size();
  model.vocabulary = std::move(vocabulary->tokens);
  model.blank_idx = *vocabulary->blank;
  return model;
}

std::expected<std::string, EngineError> transcribe(ParakeetModel& model, std::span<const float> samples) {
  RefusalSlot slot;
  return parakeet_tdt_transcribe(model, samples, nullptr, slot);
}

// The scripted model: frames of 80 samples, 20 slots of {token a, token b, duration a,
// duration b}; the decoder reads the slot named by its emission counter. Slots not
// scripted say "blank, advance 1". Tokens: 'a'..'z' are ids 0..25, the blank is 26.
constexpr int kFrame = 80, kSlots = 20, kBlank = 26;
// The a and b values score equally: if they differ the decoder sees a tie, if they agree there is
// one winner.
struct Slot {
  int frame, counter, token_a, token_b, duration_a, duration_b;
};
Slot say(int frame, int counter, char letter, int duration) {
  return {frame, counter, letter - 'a', letter - 'a', duration, duration};
}
Slot blank(int frame, int counter, int duration) { return {frame, counter, kBlank, kBlank, duration, duration}; }

// The slots fill a frame exactly, 20 * 4 = 80 samples, so frame 1, counter 10 starts at 80 + 40 =
// 120. Frame and counter must stay below frames and kSlots: counter 20 would land on slot 0 of the
// next frame, and after the last frame the write leaves the vector.
std::vector<float> script(int frames, std::initializer_list<Slot> slots) {
  std::vector<float> samples(static_cast<std::size_t>(frames * kFrame));
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < kSlots; ++c) {
      float* slot = &samples[static_cast<std::size_t>(f * kFrame + 4 * c)];
      slot[0] = slot[1] = kBlank;
      slot[2] = slot[3] = 1;
    }
  for (const Slot& s : slots) {
    float* slot = &samples[static_cast<std::size_t>(s.frame * kFrame + 4 * s.counter)];
    slot[0] = static_cast<float>(s.token_a);
    slot[1] = static_cast<float>(s.token_b);
    slot[2] = static_cast<float>(s.duration_a);
    slot[3] = static_cast<float>(s.duration_b);
  }
  return samples;
}

TEST(Parakeet, LevelModelTranscribesWords) {
  auto model = load({});
  ASSERT_TRUE(model.has_value()) << model.error();
  const struct {
    std::vector<float> samples;
    std::string text;
  } cases[] = {
      {level_blocks({kHello, kWorld, kComma}), "hello world,"},
      {level_blocks({kSilence, kHello, kSilence, kSilence, kWorld}), "hello world"},
      {{}, ""},
      {level_blocks({kSilence, kSilence, kSilence}), ""},
      // Word boundaries are Unicode ones: the space before "école" stays.
      {level_blocks({kLe, kEcole}), "le \u00e9cole"},
      {level_blocks({kPrivet, kMir, kComma}), "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440,"},
  };
  // One model serves all cases in turn, so state left over from one call would spoil the next
  // text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = transcribe(*model, c.samples);
    ASSERT_TRUE(text.has_value()) << text.error().text;
    EXPECT_EQ(*text, c.text);
  }
}

// Decoding starts at frame 0, counter 0. A letter raises the counter and a blank does not, so the
// slot read next shows both where decoding went and which state it kept. Slots off the right path
// hold other letters, which would turn up in the text.
TEST(Parakeet, ScriptedDecoding) {
  auto model = load(kScripted);
  ASSERT_TRUE(model.has_value()) << model.error();
  // In the first case ten x take the counter to 10; the eleventh, at (0, 10), goes unread because
  // decoding moves on to (1, 10) and finds y. In the second, the blank leads from (0, 0) to (3, 0)
  // for d, then (4, 1) gives e, past both b slots.
  const struct {
    std::string name;
    // In the tie, ids 5 and 3 give 3, which is d, and advances 2 and 1 give 1, so (1, 1) adds m;
    // an advance of 2 would have read z at (2, 1).
    std::vector<float> samples;
    std::string text;
  } cases[] = {
      {"a frame that keeps emitting with duration 0 gives 10 tokens, then moves on",
       script(2, {say(0, 0, 'x', 0), say(0, 1, 'x', 0), say(0, 2, 'x', 0), say(0, 3, 'x', 0), say(0, 4, 'x', 0),
                  say(0, 5, 'x', 0), say(0, 6, 'x', 0), say(0, 7, 'x', 0), say(0, 8, 'x', 0), say(0, 9, 'x', 0),
                  say(0, 10, 'x', 0), say(1, 10, 'y', 1)}),
       "xxxxxxxxxxy"},
      {"a blank with duration 3 skips three frames",
       script(5, {blank(0, 0, 3), say(1, 0, 'b', 1), say(2, 0, 'b', 1), say(3, 0, 'd', 1), say(4, 1, 'e', 1)}), "de"},
      {"a blank with duration 0 advances one frame", script(2, {blank(0, 0, 0), say(1, 0, 'a', 1)}), "a"},
      {"a token with duration 0 scores the same frame again with the new state",
       script(2, {say(0, 0, 'h', 0), say(0, 1, 'i', 2), say(1, 2, 'q', 1)}), "hi"},
      {"ties pick the lowest token id and the smallest advance",
       script(3, {{0, 0, 5, 3, 2, 1}, say(1, 1, 'm', 1), say(2, 1, 'z', 1)}), "dm"},
      {"a duration past the last frame ends decoding", script(2, {say(0, 0, 'o', 4), say(1, 1, 'p', 1)}), "o"},
      {"states are kept only after non-blank tokens",
       script(3, {blank(0, 0, 1), say(1, 0, 'a', 1), say(1, 1, 'b', 1), say(2, 1, 'c', 1)}), "ac"},
  };
  // In the last case the blank moves to (1, 0) for a, and a moves to (2, 1) for c. Had the blank
  // kept its state, (1, 1) would have given b.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = transcribe(*model, c.samples);
    ASSERT_TRUE(text.has_value()) << text.error().text;
    EXPECT_EQ(*text, c.text);
  }
}

// Full decoding gives abc. A reported length above the real frame count must add nothing, and a
// length of zero is a success with empty text.
TEST(Parakeet, EncodedLengthsBoundDecoding) {
  const std::vector<float> samples = script(3, {say(0, 0, 'a', 1), say(1, 1, 'b', 1), say(2, 2, 'c', 1)});

  Pieces longer = kScripted;
  longer.encoder = "scripted/encoder-longer.onnx";  // reports T + 3 frames
  auto model = load(longer);
  ASSERT_TRUE(model.has_value()) << model.error();
  EXPECT_EQ(transcribe(*model, samples).value_or("<error>"), "abc");

  Pieces zero = kScripted;
  zero.encoder = "scripted/encoder-zero.onnx";
  model = load(zero);
  ASSERT_TRUE(model.has_value()) << model.error();
  EXPECT_EQ(transcribe(*model, samples).value_or("<error>"), "");

  // No decoder step runs, but the state inputs are still checked.
  zero.decoder = "fixtures/decoder-no-input-states-1.onnx";
  model = load(zero);
  ASSERT_TRUE(model.has_value()) << model.error();
  auto text = transcribe(*model, samples);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text, "Missing input: input_states_1");
}

TEST(Parakeet, TokensPastTheVocabularyAddNothing) {
  auto model = load(kScripted);
  ASSERT_TRUE(model.has_value()) << model.error();
  // Only the list shrinks; vocab_size keeps its value, so the logit check still passes. Id 25 for
  // z lies outside the three entries and adds no text, yet it counts as an emission: b is found at
  // counter 2.
  model->vocabulary.resize(3);  // "a", "b", "c"; the logits still score 27 tokens
  auto text = transcribe(*model, script(3, {say(0, 0, 'a', 1), say(1, 1, 'z', 1), say(2, 2, 'b', 1)}));
  ASSERT_TRUE(text.has_value()) << text.error().text;
  EXPECT_EQ(*text, "ab");
}

TEST(Parakeet, FailuresOfTheModels) {
  const struct {
    Pieces pieces;
    std::string text;
  } cases[] = {
      {{.preprocessor = "fixtures/nemo128-no-features.onnx"}, "Missing output: features"},
      {{.preprocessor = "fixtures/nemo128-no-features-lens.onnx"}, "Missing output: features_lens"},
      {{.preprocessor = "fixtures/nemo128-int32-lens.onnx"},
       "Data type mismatch: tensor holds int32 values, expected int64"},
      {{.encoder = "fixtures/encoder-no-outputs.onnx"}, "Missing output: outputs"},
      {{.encoder = "fixtures/encoder-no-encoded-lengths.onnx"}, "Missing output: encoded_lengths"},
      {{.decoder = "fixtures/decoder-no-input-states-1.onnx"}, "Missing input: input_states_1"},
      {{.decoder = "fixtures/decoder-no-input-states-2.onnx"}, "Missing input: input_states_2"},
      {{.decoder = "fixtures/decoder-sequence-states-1.onnx"}, "Failed to get tensor shape for input_states_1"},
      {{.decoder = "fixtures/decoder-sequence-states-2.onnx"}, "Failed to get tensor shape for input_states_2"},
      // A free or empty first or last dimension gives no size to allocate.
      {{.decoder = "fixtures/decoder-symbolic-states-1.onnx"}, "Failed to get tensor shape for input_states_1"},
      {{.decoder = "fixtures/decoder-symbolic-states-2.onnx"}, "Failed to get tensor shape for input_states_2"},
      {{.decoder = "fixtures/decoder-empty-states-1.onnx"}, "Failed to get tensor shape for input_states_1"},
      {{.decoder = "fixtures/decoder-two-dim-states-1.onnx"}, "Input input_states_1 declares 2 dimensions, expected 3"},
      {{.decoder = "fixtures/decoder-no-outputs.onnx"}, "Missing output: outputs"},
      {{.decoder = "fixtures/decoder-no-output-states-1.onnx"}, "Missing output: output_states_1"},
      {{.decoder = "fixtures/decoder-no-output-states-2.onnx"}, "Missing output: output_states_2"},
      {{.decoder = "fixtures/decoder-short-logits.onnx"}, "Invalid Parakeet TDT logits"},
      {{.decoder = "fixtures/decoder-nan-logit.onnx"}, "Invalid Parakeet TDT logits"},
      {{.decoder = "fixtures/decoder-flat-output-state.onnx"},
       "Output output_states_1 has shape [2, 8], expected three dimensions"},
  };
  const std::vector<float> samples = level_blocks({kHello});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces.preprocessor + " " + c.pieces.encoder + " " + c.pieces.decoder);
    auto model = load(c.pieces);
    // The load accepts every fixture, since names, types and shapes are checked only during
    // transcription.
    ASSERT_TRUE(model.has_value()) << model.error();
    auto text = transcribe(*model, samples);
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_EQ(text.error().kind, EngineErrorKind::Inference);
    EXPECT_EQ(text.error().text, c.text);
  }
}

TEST(Parakeet, EmptyVocabularyFailsTheLogitCheck) {
  auto model = load({});
  ASSERT_TRUE(model.has_value()) << model.error();
  // The tokens stay in place, so it is this number and not the list that the logit check goes by.
  model->vocab_size = 0;
  auto text = transcribe(*model, level_blocks({kHello}));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text, "Invalid Parakeet TDT logits");
}

// A refusal already in the slot becomes the error of a call that would otherwise succeed. The slot
// is read without being cleared, so the caller can still find the refusal there afterwards.
TEST(Parakeet, RefusalInTheSlotEndsTheCallBeforeTheFirstDecoderStep) {
  auto model = load({});
  ASSERT_TRUE(model.has_value()) << model.error();
  RefusalSlot slot;
  store_refusal(slot, "Not enough available RAM for transcription. Stop.");
  auto text = parakeet_tdt_transcribe(*model, level_blocks({kHello}), nullptr, slot);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, EngineErrorKind::Inference);
  EXPECT_EQ(text.error().text, "Not enough available RAM for transcription. Stop.");
  EXPECT_EQ(read_refusal(slot), "Not enough available RAM for transcription. Stop.");
}

TEST(Parakeet, TerminatedRunOptionsFailTheCallWithTheRuntimeMessage) {
  auto model = load({});
  ASSERT_TRUE(model.has_value()) << model.error();
  // The call gets a bare pointer, so these options must outlive it. The flag is set beforehand,
  // which makes a run with them fail.
  auto options = onnx::make_run_options();
  ASSERT_TRUE(options.has_value());
  ASSERT_TRUE(onnx::terminate_runs(**options).has_value());
  RefusalSlot slot;
  auto text = parakeet_tdt_transcribe(*model, level_blocks({kHello}), options->get(), slot);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, EngineErrorKind::Inference);
  // The wording is the runtime's, so the check takes a part common to Terminate and terminated.
  // The slot is empty, so the text cannot come from a refusal.
  EXPECT_NE(text.error().text.find("erminat"), std::string::npos) << text.error().text;
}

// The results follow one rule for each white space character: at the very start it is dropped,
// before a word it becomes a plain space, elsewhere it is dropped. In "  word" the first goes and
// the second stays; in "a , b" the space before the comma goes and the one after it stays.
TEST(Parakeet, SpacingCleanUp) {
  const struct {
    std::string in, out;
  } cases[] = {
      {" Hello world,", "Hello world,"},
      {"a  b", "a b"},
      {"x .", "x."},
      {"end ", "end"},
      {"a\tb", "a b"},
      {"  word", " word"},
      {" le \u00e9cole", "le \u00e9cole"},
      {" \u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440"},
      {"\u00a0no-break\u3000ideographic", "no-break ideographic"},
      {"a , b", "a, b"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_up_spacing(c.in), c.out);
  }
}

}  // namespace
}  // namespace tovalmie
