/*
 * Runs the voice-activity session on small test models: a successful run feeds its new states into
 * the next, and a failed one leaves them alone.
 */
#include "speech/vad_session.h"

#include <gtest/gtest.h>

#include "support/speech_models.h"

namespace tovalmie {
namespace {

using namespace testing;

TEST(VadSession, RateInputAndStates) {
  auto model = open_vad_model(test_model("vad/counting.onnx"));
  ASSERT_TRUE(model.has_value()) << model.error();
  // The counting model adds |sr - 16000|, so a wrong rate would show in the answer.
  EXPECT_EQ(model->h, std::vector<float>(kVadStateValues, 0.0f));
  const std::vector<float> frame(kVadFrameSamples, 0.0f);
  EXPECT_EQ(run_vad_model(*model, frame).value_or(-1.0f), 0.0f);
  // The first run raised h and c to 1, giving 0.05 * (1 + 1).
  EXPECT_NEAR(run_vad_model(*model, frame).value_or(-1.0f), 0.1f, 1e-6f);
}

TEST(VadSession, FailuresLeaveTheStates) {
  auto model = open_vad_model(test_model("vad/no-cn.onnx"));
  ASSERT_TRUE(model.has_value());
  // A non-zero filling tells untouched states from ones reset to zero.
  model->c.assign(kVadStateValues, 7.0f);
  auto probability = run_vad_model(*model, std::vector<float>(kVadFrameSamples, 0.1f));
  ASSERT_FALSE(probability.has_value());
  EXPECT_EQ(probability.error(), "Missing output: cn");
  EXPECT_EQ(model->c, std::vector<float>(kVadStateValues, 7.0f));
}

}  // namespace
}  // namespace tovalmie
