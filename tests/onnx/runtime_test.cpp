/*
 * Exercises the wrapper around ONNX Runtime with small test models: checking the library, opening
 * sessions, making and reading tensors, running, and stopping runs. A session records the declared
 * inputs and outputs when it is created, and these are then looked up by name. Failures come back
 * as an EngineError in the result, so each test checks has_value() before it goes on to use a new
 * session.
 */
#include "onnx/runtime.h"

#include <gtest/gtest.h>

#include "support/speech_models.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie::onnx {
namespace {

using testing::test_model;

TEST(OnnxRuntime, InstalledLibraryPassesTheVersionCheck) {
  auto version = check_runtime();
  ASSERT_TRUE(version.has_value()) << version.error();
  // The version is compared exactly, so this line has to change together with the installed
  // library.
  EXPECT_EQ(*version, "1.24.2");
}

TEST(OnnxRuntime, SessionReadsTheDeclaredInputsAndOutputs) {
  auto session = create_session(test_model("level/decoder_joint-model.onnx"));
  ASSERT_TRUE(session.has_value()) << session.error().text;
  std::vector<std::string> names;
  for (const ValueInfo& info : session->inputs) names.push_back(info.name);
  // The names come in the order in which the model declares them, not sorted.
  EXPECT_EQ(names, (std::vector<std::string>{"encoder_outputs", "targets", "target_length", "input_states_1",
                                             "input_states_2"}));
  const ValueInfo* state = find_input(*session, "input_states_1");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->type, ONNX_TYPE_TENSOR);
  EXPECT_EQ(state->element_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ(state->dims, (std::vector<std::int64_t>{2, 1, 8}));
  EXPECT_EQ(find_input(*session, "targets")->element_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
  // An unknown name gives null, so callers must test the pointer before using it.
  EXPECT_EQ(find_input(*session, "missing"), nullptr);
  ASSERT_NE(find_output(*session, "output_states_2"), nullptr);
  // The description joins the element type and the dimensions into one text.
  EXPECT_EQ(describe_value_info(*find_output(*session, "outputs")), "float32[1, 1, 1, 14]");
}

TEST(OnnxRuntime, SymbolicDimensionsAndNonTensorInputs) {
  auto symbolic = create_session(test_model("fixtures/decoder-symbolic-states-1.onnx"));
  ASSERT_TRUE(symbolic.has_value()) << symbolic.error().text;
  const ValueInfo* state = find_input(*symbolic, "input_states_1");
  ASSERT_NE(state, nullptr);
  // A dimension without a fixed size reads as -1. symbolic_dims runs parallel to dims and holds
  // the name at that place, with empty text for fixed sizes; the description prints "layers" where
  // dims has -1.
  EXPECT_EQ(state->dims, (std::vector<std::int64_t>{-1, 1, 8}));
  EXPECT_EQ(state->symbolic_dims, (std::vector<std::string>{"layers", "", ""}));
  EXPECT_EQ(describe_value_info(*state), "float32[layers, 1, 8]");

  auto sequence = create_session(test_model("fixtures/decoder-sequence-states-1.onnx"));
  ASSERT_TRUE(sequence.has_value()) << sequence.error().text;
  EXPECT_EQ(find_input(*sequence, "input_states_1")->type, ONNX_TYPE_SEQUENCE);
  // A sequence has no tensor shape to print, so the description is the bare word.
  EXPECT_EQ(describe_value_info(*find_input(*sequence, "input_states_1")), "sequence");
}

TEST(OnnxRuntime, BrokenModelFileFailsWithTheRuntimeMessage) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file(dir / "broken.onnx", "not a model").has_value());
  auto session = create_session(dir / "broken.onnx");
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, EngineErrorKind::Inference);
  // The wording belongs to the runtime, so the test asks only that there is some.
  EXPECT_FALSE(session.error().text.empty());
}

TEST(OnnxRuntime, ThreadOptionsOfTheVoiceActivityModelAreAccepted) {
  // Sequential execution with one thread of each kind is passed on when the session is created.
  // The test checks only that the options are accepted.
  auto session = create_session(test_model("level/nemo128.onnx"),
                                {.execution_mode = ORT_SEQUENTIAL, .intra_op_threads = 1, .inter_op_threads = 1});
  EXPECT_TRUE(session.has_value()) << session.error().text;
}

TEST(OnnxRuntime, TensorsKeepTheirTypeShapeAndValues) {
  const float floats[] = {1.5f, -2.0f, 3.25f, 0.0f, 7.0f, 8.0f};
  // The shape comes first and the values follow as one flat run: 2 times 3 needs six.
  auto f = make_tensor<float>({2, 3}, std::span<const float>(floats));
  ASSERT_TRUE(f.has_value()) << f.error().text;
  auto fv = read_tensor<float>(f->get());
  ASSERT_TRUE(fv.has_value());
  EXPECT_EQ(fv->shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(std::vector<float>(fv->data.begin(), fv->data.end()), std::vector<float>(std::begin(floats), std::end(floats)));

  // The last value needs more than 32 bits, so any narrowing on the way in or out would show.
  const std::int64_t longs[] = {1, -1, 1ll << 40};
  auto l = make_tensor<std::int64_t>({3}, std::span<const std::int64_t>(longs));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(read_tensor<std::int64_t>(l->get())->data[2], 1ll << 40);

  const std::int32_t ints[] = {42};
  auto i = make_tensor<std::int32_t>({1, 1}, std::span<const std::int32_t>(ints));
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(read_tensor<std::int32_t>(i->get())->data[0], 42);

  // A plain array is used because std::vector<bool> packs its bits and cannot be viewed as a span
  // of bool.
  const bool flags[] = {true, false};
  auto b = make_tensor<bool>({2}, std::span<const bool>(flags));
  ASSERT_TRUE(b.has_value());
  auto bv = read_tensor<bool>(b->get());
  ASSERT_TRUE(bv.has_value());
  EXPECT_TRUE(bv->data[0]);
  EXPECT_FALSE(bv->data[1]);

  // An empty tensor, as the Moonshine cache starts with.
  auto empty = make_tensor<float>({0, 8, 1, 52}, std::span<const float>());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(read_tensor<float>(empty->get())->shape, (std::vector<std::int64_t>{0, 8, 1, 52}));
}

TEST(OnnxRuntime, TensorMisuseIsAnError) {
  const float floats[] = {1.0f, 2.0f};
  // A shape of [3] with two values is turned down when the tensor is made, so the mismatch never
  // reaches a run.
  auto wrong_count = make_tensor<float>({3}, std::span<const float>(floats));
  ASSERT_FALSE(wrong_count.has_value());
  EXPECT_EQ(wrong_count.error().text, "Tensor of shape [3] needs 3 values, got 2");

  auto f = make_tensor<float>({2}, std::span<const float>(floats));
  ASSERT_TRUE(f.has_value());
  // Reading with another element type is refused and not converted, and the message names both
  // types.
  auto as_long = read_tensor<std::int64_t>(f->get());
  ASSERT_FALSE(as_long.has_value());
  EXPECT_EQ(as_long.error().text, "Data type mismatch: tensor holds float32 values, expected int64");
}

TEST(OnnxRuntime, RunFetchesEveryOutputByName) {
  auto session = create_session(test_model("level/nemo128.onnx"));
  ASSERT_TRUE(session.has_value());
  // The counter may already stand above zero after earlier runs, so only the difference is
  // checked.
  const RunStats before = thread_run_stats();
  // A null pointer for the run options is accepted and means none were given.
  auto outputs = testing::run_preprocessor(*session, nullptr, std::vector<float>(1600, 0.5f));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().text;
  EXPECT_EQ(thread_run_stats().runs, before.runs + 1);
  EXPECT_EQ(find_value(*outputs, "nothing"), nullptr);
  auto features = read_tensor<float>(find_value(*outputs, "features"));
  ASSERT_TRUE(features.has_value());
  // This test model answers 1600 samples with two feature values, and features_lens repeats that
  // count.
  EXPECT_EQ(features->shape, (std::vector<std::int64_t>{1, 1, 2}));
  EXPECT_FLOAT_EQ(features->data[1], 0.5f);
  EXPECT_EQ(read_tensor<std::int64_t>(find_value(*outputs, "features_lens"))->data[0], 2);
}

TEST(OnnxRuntime, TerminatedRunOptionsFailEveryRun) {
  auto session = create_session(test_model("level/nemo128.onnx"));
  ASSERT_TRUE(session.has_value());
  auto options = make_run_options();
  ASSERT_TRUE(options.has_value());
  const std::vector<float> samples(800, 0.1f);
  // A run with the same options succeeds first, which ties the later failures to the termination
  // and not to the options or the input.
  ASSERT_TRUE(testing::run_preprocessor(*session, options->get(), samples).has_value());

  ASSERT_TRUE(terminate_runs(**options).has_value());
  // The second attempt shows that the request stays in force: the first failed run does not use it
  // up, so terminated options are no good for further work.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto outputs = testing::run_preprocessor(*session, options->get(), samples);
    ASSERT_FALSE(outputs.has_value());
    EXPECT_EQ(outputs.error().kind, EngineErrorKind::Inference);
    // Leaving out the first letter lets the search match whether the runtime's message writes the
    // word with a capital or not.
    EXPECT_NE(outputs.error().text.find("erminat"), std::string::npos) << outputs.error().text;
  }
}

}  // namespace
}  // namespace tovalmie::onnx
