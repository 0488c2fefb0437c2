/*
 * Checks the progress events sent during processing and the wait that holds processing back while
 * a recording runs. The wait polls two flags owned by the caller, sends one paused event and ends
 * with success when the recording stops or with an error on cancel. The tests change those flags
 * from other threads while the wait blocks their own.
 */
#include "processing/processing_progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "support/meeting_rows.h"
#include "support/recording_shell.h"

namespace tovalmie {
namespace {

using testing::meeting_lasting;
using testing::RecordingShell;

constexpr double kInf = std::numeric_limits<double>::infinity();
const Meeting kMeeting = meeting_lasting("m1", 45);

// JSON has no NaN or infinity, so a total that is not finite is sent as null and no longer caps
// the processed time. A processed time that is not a number is sent as the full duration.
TEST(ProcessingProgress, ProcessedIsCappedByTheDurationAndNonFiniteIsNull) {
  const struct {
    double processed, duration;
    const char* numbers;
  } cases[] = {
      {20, 45, R"("processedSeconds":20.0,"totalSeconds":45.0)"},
      {60, 45, R"("processedSeconds":45.0,"totalSeconds":45.0)"},
      {std::nan(""), 45, R"("processedSeconds":45.0,"totalSeconds":45.0)"},
      {20, std::nan(""), R"("processedSeconds":20.0,"totalSeconds":null)"},
      {20, kInf, R"("processedSeconds":20.0,"totalSeconds":null)"},
      {0, 0, R"("processedSeconds":0.0,"totalSeconds":0.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.numbers);
    RecordingShell recorder;
    // The quote in the id checks that it is escaped in the payload.
    emit_processing_progress(recorder.shell(), meeting_lasting("m\"1", c.duration), kPhaseTranscribing,
                             c.processed);
    ASSERT_EQ(recorder.snapshot().size(), 1u);
    EXPECT_EQ(recorder.snapshot()[0].name, "meeting-processing-progress");
    EXPECT_EQ(recorder.snapshot()[0].payload,
              std::string(R"({"meetingId":"m\"1","phase":"transcribing",)") + c.numbers + "}");
  }
}

TEST(ProcessingProgress, AFailedEmitIsIgnored) {
  Shell shell;
  shell.emit = [](std::string_view, std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no window"));
  };
  emit_processing_progress(shell, meeting_lasting("m1", 10), kPhaseMixing, 5);  // must not throw or fail
}

// The cancel flag is already set, yet the wait succeeds: with no recording there is nothing to
// wait for and cancelling is left to the caller.
TEST(WaitWhileRecording, ReturnsAtOnceWhenNoRecordingRuns) {
  RecordingShell recorder;
  std::atomic<bool> recording{false}, cancel{true};
  EXPECT_TRUE(wait_while_recording(recording, cancel, recorder.shell(), kMeeting));
  EXPECT_TRUE(recorder.snapshot().empty());
}

TEST(WaitWhileRecording, SendsOnePausedEventHoweverLongItWaits) {
  RecordingShell recorder;
  std::atomic<bool> recording{true}, cancel{false};
  std::thread stop([&] {
    // Long enough for several polls, so an event sent at each one would show up in the count.
    std::this_thread::sleep_for(kPausePollInterval * 4);
    recording = false;
  });
  EXPECT_TRUE(wait_while_recording(recording, cancel, recorder.shell(), kMeeting));
  stop.join();
  const auto events = recorder.snapshot();
  ASSERT_EQ(events.size(), 1u);
  // The paused payload writes its zero as 0, unlike the 0.0 of the other phases.
  EXPECT_EQ(events[0].payload, R"({"meetingId":"m1","phase":"paused","processedSeconds":0,"totalSeconds":45.0})");
}

TEST(WaitWhileRecording, ACancelEndsTheWait) {
  RecordingShell recorder;
  std::atomic<bool> recording{true}, cancel{false}, done{false};
  // Clears the recording after 5 s, so a wait that missed the cancel would still end.
  std::thread guard([&] {
    // 500 sleeps of 10 ms make the 5 s; done lets the thread end early once the result is known.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    recording = false;
  });
  std::thread canceller([&] {
    std::this_thread::sleep_for(kPausePollInterval * 2);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = wait_while_recording(recording, cancel, recorder.shell(), kMeeting);
  const auto waited = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Meeting processing was cancelled");
  // Ends at the first look after the cancel, far before the recording clears.
  EXPECT_LT(waited, std::chrono::seconds(2));
  done = true;
  guard.join();
}

}  // namespace
}  // namespace tovalmie
