/*
 * Checks that a recording shell keeps emitted events in order and runs a main-thread task before
 * the call returns.
 */
#include <gtest/gtest.h>

#include "support/recording_shell.h"

namespace tovalmie::testing {

TEST(RecordingShell, KeepsEventsInOrderAndRunsMainTasks) {
  RecordingShell recorder;
  // The recorder must outlive this Shell, whose functions hold its address.
  Shell shell = recorder.shell();
  ASSERT_TRUE(shell.emit("first", "null"));
  ASSERT_TRUE(shell.emit("second", "\"x\""));
  bool ran = false;
  shell.run_on_main([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(recorder.snapshot(), (std::vector<EmittedEvent>{{"first", "null"}, {"second", "\"x\""}}));
  EXPECT_EQ(recorder.named("second").size(), 1u);
}

}  // namespace tovalmie::testing
