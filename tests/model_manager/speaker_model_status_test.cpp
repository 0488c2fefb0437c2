/*
 * Checks the JSON text of a speaker model status: key order, booleans, and a byte count too large
 * for 32 bits.
 */
#include "model_manager/speaker_model_status.h"

#include <gtest/gtest.h>

namespace tovalmie {
namespace {

TEST(SpeakerModelStatus, JsonInFieldOrderWithWholeByteCounts) {
  EXPECT_EQ(serialize_speaker_model_status({false, true, 123456789012, 0}),
            R"({"downloaded":false,"is_downloading":true,"size_bytes":123456789012,"installed_bytes":0})");
}

}  // namespace
}  // namespace tovalmie
