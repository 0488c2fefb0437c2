// The update status's JSON form and the event that carries it.
#include "app/update_status.h"

#include <gtest/gtest.h>

#include "support/recording_shell.h"

namespace tovalmie {
namespace {

TEST(UpdateStatus, JsonInFieldOrderAndTheEventCarriesIt) {
  // The quotes inside the description check that text is escaped in the JSON.
  const UpdateStatus status{true, "0.4.0", "Faster \"import\"", "0.3.4", false};
  EXPECT_EQ(serialize_update_status(status),
            R"({"update_available":true,"latest_version":"0.4.0","description":"Faster \"import\"",)"
            R"("current_version":"0.3.4","managed_by_store":false})");

  testing::RecordingShell recorder;
  ASSERT_TRUE(emit_update_available(recorder.shell(), status));
  // The whole list is compared, so exactly one event may be sent, and its payload must be the same
  // text that serialize_update_status gives.
  EXPECT_EQ(recorder.snapshot(),
            (std::vector<testing::EmittedEvent>{{"update-available", serialize_update_status(status)}}));
}

}  // namespace
}  // namespace tovalmie
