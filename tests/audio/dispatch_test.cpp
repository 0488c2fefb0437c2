/*
 * Drives dispatch_captured_samples with batches of known values and a fake clock, then checks the
 * places a batch leaves its mark: the level cell, the shared track statistics, the count of
 * pending dropped samples, the queue and the log. The fixture keeps the receiving end of the
 * queue, so a test decides whether the queue is drained, full or without a reader. The last test
 * joins the feed to a real track writer state, with both sharing the same counters, and checks the
 * samples in the finished file.
 */
#include "audio/dispatch.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// A feed whose queue the test holds instead of a writer thread.
class Dispatch : public ::testing::Test {
 protected:
  // Builds the feed by hand. recording_start and the feed's clock come from the same FakeClock, so
  // a time given to clock_.set() reads as time since the recording began.
  void SetUp() override {
    auto ends = make_batch_channel(kTrackQueueCapacity);
    ASSERT_TRUE(ends) << ends.error();
    receiver_ = std::move(ends->receiver);
    feed_.sender = std::move(ends->sender);
    feed_.recording_start = clock_.start();
    feed_.dropped_pending = std::make_shared<std::atomic<std::uint64_t>>(0);
    feed_.stats = std::make_shared<TrackStats>();
    feed_.clock = clock_.clock();
  }

  // Sends exactly as many one-sample batches as the queue holds and reads none back, so the next
  // batch finds no room.
  void fill_queue() {
    for (std::size_t i = 0; i < kTrackQueueCapacity; ++i) dispatch_captured_samples({0.1f}, feed_, *level_);
  }

  FakeClock clock_;
  TrackFeed feed_;
  BatchReceiver receiver_;
  LevelCell level_ = make_level_cell();
};

TEST_F(Dispatch, LevelIsTheBatchRmsCappedAtOne) {
  // The mean square of the four samples is 0.25, whose root is 0.5. The second batch has an RMS of
  // 2.0, which must be stored as 1.0.
  dispatch_captured_samples({0.5f, -0.5f, 0.5f, -0.5f}, feed_, *level_);
  EXPECT_FLOAT_EQ(load_level(*level_), 0.5f);
  dispatch_captured_samples({2.0f, 2.0f}, feed_, *level_);
  EXPECT_FLOAT_EQ(load_level(*level_), 1.0f);

  std::vector<float> out;
  ASSERT_EQ(try_receive_batch(receiver_, out), BatchReceive::Batch);
  EXPECT_EQ(out, (std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f})) << "the batch reaches the writer as it came";
}

TEST_F(Dispatch, EmptyBatchChangesNothing) {
  // A non-zero level and a clock at 5 s make a wrong update visible: a reset level would not be
  // 0.7, and a stamped signal time would not be 0.
  store_level(*level_, 0.7f);
  clock_.set(5s);
  dispatch_captured_samples({}, feed_, *level_);
  EXPECT_FLOAT_EQ(load_level(*level_), 0.7f);
  EXPECT_EQ(feed_.stats->last_signal_ms.load(), 0u);
  std::vector<float> out;
  EXPECT_EQ(try_receive_batch(receiver_, out), BatchReceive::Empty);
}

TEST_F(Dispatch, SignalTimeMovesOnlyAboveTheThreshold) {
  struct Case {
    const char* label;
    std::chrono::nanoseconds at;
    float value;  // a constant batch, so its level is |value|
    std::uint64_t want_ms;
  };
  // Since 0 stands for no signal so far, a loud batch in the first millisecond must store 1
  // instead. Later times are cut, not rounded: 12345600 us is 12345.6 ms and stores 12345.
  const Case cases[] = {
      {"quiet batch leaves it alone", 3s, 1e-5f, 0},
      {"exactly the threshold does not count", 3s, 2e-5f, 0},
      {"a batch above it sets it", 3s, 3e-5f, 3000},
      {"0.4 ms after the start stores 1", 400us, 0.5f, 1},
      {"12.3456 s stores whole milliseconds", 12345600us, 0.5f, 12345},
      {"a clock before the start stores 1", -2s, 0.5f, 1},
  };
  for (const auto& c : cases) {
    feed_.stats->last_signal_ms.store(0);
    clock_.set(c.at);
    dispatch_captured_samples(std::vector<float>(4, c.value), feed_, *level_);
    EXPECT_EQ(feed_.stats->last_signal_ms.load(), c.want_ms) << c.label;
  }
}

TEST_F(Dispatch, FullQueueCountsLogsAndDropsTheBatch) {
  testing::LogCapture log;
  fill_queue();
  // Starting from 20 shows that the total is added to, 20 + 480 = 500, while dropped_pending holds
  // just the 480 samples refused here.
  feed_.stats->dropped_samples.store(20);
  dispatch_captured_samples(std::vector<float>(480, 0.5f), feed_, *level_);
  EXPECT_EQ(feed_.dropped_pending->load(), 480u);
  EXPECT_EQ(feed_.stats->dropped_samples.load(), 500u);
  EXPECT_NE(log.text().find("Audio writer is not keeping up; 480 samples will be backfilled with silence"),
            std::string::npos)
      << log.text();
  EXPECT_FLOAT_EQ(load_level(*level_), 0.5f) << "the level still follows the lost batch";
}

TEST_F(Dispatch, BatchesVanishQuietlyOnceTheWriterIsGone) {
  testing::LogCapture log;
  { BatchReceiver gone = std::move(receiver_); }
  // With the receiver destroyed the send fails for another reason than a full queue, and nothing
  // may be counted or logged as dropped.
  dispatch_captured_samples(std::vector<float>(480, 0.5f), feed_, *level_);
  EXPECT_EQ(feed_.dropped_pending->load(), 0u);
  EXPECT_EQ(feed_.stats->dropped_samples.load(), 0u);
  EXPECT_EQ(log.text(), "");
}

// The two halves together: samples refused by a full queue come back as silence in
// the file, right where the writer takes up again.
TEST(DispatchToWriter, RefusedSamplesAreBackfilledInTheTrack) {
  testing::TempDir dir;
  FakeClock clock;
  auto state = open_track_writer_state(dir / "microphone.wav", 48000, clock.start(), clock.clock());
  ASSERT_TRUE(state) << state.error();
  auto ends = make_batch_channel(kTrackQueueCapacity);
  ASSERT_TRUE(ends);
  // The feed shares dropped_pending and stats with the writer state; this is how the writer learns
  // of the 480 samples refused below.
  TrackFeed feed{std::move(ends->sender), clock.start(), state->dropped_pending, state->stats, clock.clock()};
  LevelCell level = make_level_cell();
  for (std::size_t i = 0; i < kTrackQueueCapacity; ++i) dispatch_captured_samples({0.5f}, feed, *level);
  dispatch_captured_samples(std::vector<float>(480, 0.5f), feed, *level);

  std::vector<float> batch;
  ASSERT_EQ(try_receive_batch(ends->receiver, batch), BatchReceive::Batch);
  // Only one queued batch is written. The pending 480 zeros go in ahead of its single sample,
  // giving 481; 0.5 becomes 16383 because 0.5 * 32767 = 16383.5 is cut.
  ASSERT_TRUE(write_track_batch(*state, batch));
  ASSERT_TRUE(finalize_track(*state));
  const auto samples = testing::read_all_samples(dir / "microphone.wav");
  ASSERT_EQ(samples.size(), 481u);
  EXPECT_EQ(std::count(samples.begin(), samples.end(), 0), 480) << "480 zeros, then the queued sample";
  EXPECT_EQ(samples.back(), 16383);
  EXPECT_EQ(state->stats->dropped_samples.load(), 480u);
}

}  // namespace
}  // namespace tovalmie
