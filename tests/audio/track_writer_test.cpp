/*
 * Checks how an audio track file grows against a clock: which samples are written, when silence
 * fills a gap, and when the header and counters are brought up to date. One group of tests calls
 * the writer's steps directly, setting a fake clock before each, so that limits such as half a
 * second can be hit to the nanosecond. The other runs the real thread, feeds it through its queue,
 * then joins it or polls its atomic counters. Both read the file back from a temporary folder.
 */
#include "audio/track_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <thread>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::read_all_samples;

// 48 samples per millisecond: half a second is 24000 samples, and a batch of 4800 lasts 100 ms.
constexpr std::uint32_t kRate = 48000;

// A writer driven step by step, its clock at the recording's start until a test moves it.
class TrackWriterSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_track_writer_state(path(), kRate, clock_.start(), clock_.clock());
    ASSERT_TRUE(opened) << opened.error();
    state_ = std::move(*opened);
  }

  std::filesystem::path path() const { return dir_ / "microphone.wav"; }

  // Sets the clock first, because the step takes the current time from it; t counts from the
  // recording's start. An empty batch is a step without input, which may still pad, flush or flag
  // a stall.
  void step_at(std::chrono::nanoseconds t, std::span<const float> batch = {}) {
    clock_.set(t);
    auto done = write_track_batch(state_, batch);
    ASSERT_TRUE(done) << done.error();
  }

  std::vector<std::int16_t> finalize_and_read() {
    auto done = finalize_track(state_);
    EXPECT_TRUE(done) << (done ? "" : done.error());
    return read_all_samples(path());
  }

  // Members are destroyed in reverse order, so the state goes before the clock it was opened with
  // and the folder that holds its file.
  testing::TempDir dir_;
  FakeClock clock_;
  TrackWriterState state_;
};

TEST_F(TrackWriterSteps, ConvertsFloatToSixteenBitFullScale) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> batch{1.0f, 0.5f, -1.0f, 2.0f, -2.0f, nan};
  step_at(0ns, batch);
  // Full scale is 32767 and the fraction is cut off: 0.5 * 32767 = 16383.5 gives 16383. Values
  // outside -1 to 1 are clamped, so -2 gives -32767 and not -32768, and NaN becomes 0.
  EXPECT_EQ(finalize_and_read(), (std::vector<std::int16_t>{32767, 16383, -32767, 32767, -32767, 0}));
  EXPECT_EQ(state_.stats->written_samples.load(), 6u);
  EXPECT_TRUE(state_.stats->finalized.load());

  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "tracks are private";
}

// Steps every 20 ms with no input for 1.2 s: the track stays empty until it is more
// than half a second behind, then jumps to the current time, twice.
TEST_F(TrackWriterSteps, SilentDeviceGrowsTheTrackInHalfSecondSteps) {
  std::vector<std::uint64_t> sizes;
  for (auto t = 0ms; t <= 1200ms; t += 20ms) {
    step_at(t);
    if (sizes.empty() || sizes.back() != state_.written) sizes.push_back(state_.written);
  }
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 0u);
  // At 500 ms the track is behind by exactly 24000 samples, which is not enough; at 520 ms it is
  // padded to 24960. The next jump needs more than 24960 + 24000 = 48960 samples due, first met at
  // 1040 ms with 49920. A third would come after 1540 ms, past the end of the loop.
  EXPECT_NEAR(static_cast<double>(sizes[1]), 0.52 * kRate, 1.0) << "padded at the first step past half a second";
  EXPECT_NEAR(static_cast<double>(sizes[2]), 1.04 * kRate, 1.0);
  const auto samples = finalize_and_read();
  EXPECT_EQ(samples.size(), sizes[2]);
  EXPECT_TRUE(std::ranges::all_of(samples, [](std::int16_t s) { return s == 0; }));
}

TEST_F(TrackWriterSteps, LateFirstBatchIsPrecededBySilenceUpToNow) {
  testing::LogCapture log;
  const std::vector<float> batch(4800, 0.5f);
  step_at(2s, batch);
  const auto samples = finalize_and_read();
  ASSERT_EQ(samples.size(), 96000u) << "the batch ends at the current time";
  // 2 s are 96000 samples and the batch fills the last 4800, which leaves 91200. The batch holds
  // no zeros, so the count covers the silence alone.
  EXPECT_EQ(std::count(samples.begin(), samples.end(), 0), 91200);
  EXPECT_EQ(samples[91199], 0);
  EXPECT_EQ(samples[91200], 16383);
  EXPECT_EQ(log.count("Audio track was silent; aligning with 91200 silence samples"), 1u);
}

TEST_F(TrackWriterSteps, EarlyBatchWithinHalfASecondIsNotPadded) {
  const std::vector<float> batch(4800, 0.5f);
  step_at(300ms, batch);  // 4800 + 24000 >= 14400 expected samples
  EXPECT_EQ(finalize_and_read().size(), 4800u);
}

TEST_F(TrackWriterSteps, DroppedSamplesAreBackfilledBeforeTheNextBatch) {
  testing::LogCapture log;
  state_.stats->dropped_samples.store(1000);
  // The total and the pending count are separate: the backfill takes the pending one down to zero
  // and leaves the total.
  state_.dropped_pending->store(1000);
  const std::vector<float> batch{0.5f};
  step_at(10ms, batch);
  const auto samples = finalize_and_read();
  ASSERT_EQ(samples.size(), 1001u);
  EXPECT_EQ(std::count(samples.begin(), samples.begin() + 1000, 0), 1000);
  EXPECT_EQ(samples.back(), 16383);
  EXPECT_EQ(state_.dropped_pending->load(), 0u);
  EXPECT_EQ(state_.stats->dropped_samples.load(), 1000u) << "the total is kept";
  EXPECT_EQ(log.count("Audio writer fell behind; backfilling 1000 dropped samples with silence"), 1u);
}

TEST_F(TrackWriterSteps, StallNeedsMoreThanThreeSecondsWithoutAFlush) {
  step_at(3s);
  EXPECT_FALSE(state_.stats->stalled.load()) << "exactly 3 s since the last flush";
  EXPECT_EQ(state_.stats->last_flush_ms.load(), 3000u);
  // The step at 3 s flushed, so the gap is measured from there. The last step comes less than 100
  // ms after this one and still finds the flag set.
  step_at(6s + 1ns);
  EXPECT_TRUE(state_.stats->stalled.load()) << "3 s and 1 ns";
  step_at(6s + 100ms);
  EXPECT_TRUE(state_.stats->stalled.load()) << "never cleared";
}

TEST_F(TrackWriterSteps, HeaderFollowsTheSamplesEveryHalfSecond) {
  const std::vector<float> batch(4800, 0.25f);
  step_at(100ms, batch);
  step_at(499ms, batch);
  EXPECT_EQ(state_.stats->written_samples.load(), 0u);
  EXPECT_EQ(state_.stats->last_flush_ms.load(), 0u);
  EXPECT_EQ(testing::u32_at(testing::read_bytes_prefix(path(), 44), 40), 0u) << "no header rewrite yet";

  step_at(500ms, batch);
  EXPECT_EQ(state_.stats->written_samples.load(), 14400u);
  EXPECT_EQ(state_.stats->last_flush_ms.load(), 500u);
  // A reader sees a valid file of the samples so far while the writer still has it open.
  auto reader = open_wav_reader(path());
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->spec.sample_rate, kRate);
  EXPECT_EQ(reader->spec.channels, 1);
  EXPECT_EQ(reader->total_samples, 14400u);
}

TEST_F(TrackWriterSteps, FullTrackStopsGrowingAndCountsTheRestAsDropped) {
  testing::LogCapture log;
  step_at(0ns, std::vector<float>(4, 0.5f));
  // Pretend the file is 10 samples short of the format's limit.
  state_.wav.data_bytes = kMaxWavDataBytes - 21;
  // 21 bytes hold ten 16-bit samples and one byte to spare, so 10 of the next 16 are written and 6
  // dropped. Growth is taken as a difference because four samples were written before.
  const std::uint64_t before = state_.written;
  step_at(1ms, std::vector<float>(16, 0.5f));
  EXPECT_EQ(state_.written - before, 10u);
  EXPECT_EQ(state_.stats->dropped_samples.load(), 6u);
  step_at(10s, std::vector<float>(5, 0.5f));
  EXPECT_EQ(state_.written - before, 10u) << "no alignment padding once full";
  EXPECT_EQ(state_.stats->dropped_samples.load(), 11u);
  EXPECT_EQ(log.count("reached the 4 GiB limit of the WAV format"), 1u);
}

// ---- The writer thread.

class TrackWriterThread : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "system-audio.wav"; }

  TrackWriter spawn() {
    auto writer = spawn_track_writer(path(), kRate, clock_.start(), clock_.clock());
    EXPECT_TRUE(writer) << (writer ? "" : writer.error());
    return std::move(*writer);
  }

  testing::TempDir dir_;
  FakeClock clock_;
};

TEST_F(TrackWriterThread, WritesEveryQueuedBatchInOrderBeforeFinalizing) {
  TrackWriter writer = spawn();
  std::vector<std::int16_t> want;
  for (int i = 0; i < 50; ++i) {
    // Each batch has its own level, from 0 to 0.49, so a lost or swapped batch changes the result.
    // The clock stays at the start, so no silence is mixed in.
    std::vector<float> batch(100, static_cast<float>(i) / 100.0f);
    for (float x : batch) want.push_back(track_sample_to_pcm16(x));
    ASSERT_EQ(try_send_batch(writer.feed.sender, batch), BatchSend::Accepted);
  }
  auto joined = join_track_writer(writer.control);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(read_all_samples(path()), want);
  EXPECT_TRUE(writer.control.stats->finalized.load());
  EXPECT_EQ(writer.control.stats->written_samples.load(), want.size());
  EXPECT_TRUE(join_track_writer(writer.control)) << "a second join has nothing to report";
}

// The thread sleeps until a flush is due, then takes every queued batch before it
// rewrites the header: the header covers all of them, so a killed recording loses at
// most what came after the last flush.
TEST_F(TrackWriterThread, HeaderRewriteCoversEveryBatchQueuedBeforeIt) {
  TrackWriter writer = spawn();
  std::this_thread::sleep_for(50ms);  // the thread is asleep until a flush is due
  // The clock moves before the batches are sent, so the flush is due at 500 ms. Five batches are
  // 24000 samples, just what is due by then, so no padding adds to the counts.
  clock_.set(500ms);
  for (int i = 0; i < 5; ++i) {
    std::vector<float> batch(4800, 0.25f);
    ASSERT_EQ(try_send_batch(writer.feed.sender, batch), BatchSend::Accepted);
  }
  const TrackStats& stats = *writer.control.stats;
  // The thread wakes in real time, so this polls for up to 5 s; a nonzero flush time shows that
  // the flush is done.
  for (int i = 0; i < 500 && stats.last_flush_ms.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stats.last_flush_ms.load(), 500u);
  EXPECT_EQ(stats.written_samples.load(), 5u * 4800u);
  EXPECT_EQ(testing::u32_at(testing::read_bytes_prefix(path(), 44), 40), 5u * 4800u * 2u) << "data size in the header";
  ASSERT_TRUE(join_track_writer(writer.control));
}

TEST_F(TrackWriterThread, StopBeforeAnyDataLeavesAValidEmptyFile) {
  TrackWriter writer = spawn();
  ASSERT_TRUE(join_track_writer(writer.control));
  auto reader = open_wav_reader(path());
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->total_samples, 0u);
  EXPECT_TRUE(writer.control.stats->finalized.load());
}

TEST_F(TrackWriterThread, FinishesByItselfWhenTheCaptureLetsGo) {
  TrackWriter writer = spawn();
  std::vector<float> batch(10, 0.5f);
  ASSERT_EQ(try_send_batch(writer.feed.sender, batch), BatchSend::Accepted);
  { TrackFeed gone = std::move(writer.feed); }
  for (int i = 0; i < 500 && !writer.control.stats->finalized.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(writer.control.stats->finalized.load());
  EXPECT_EQ(read_all_samples(path()).size(), 10u);
}

TEST_F(TrackWriterThread, CreationFailureNamesThePath) {
  // The file is opened as part of the spawn call, so the failure comes back from there and not
  // from a join.
  const auto missing = dir_ / "no-such-folder" / "microphone.wav";
  auto writer = spawn_track_writer(missing, kRate, clock_.start());
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(),
            "Failed to create audio track " + missing.string() + ": No such file or directory (os error 2)");
}

// A file-size limit makes the disk refuse the samples: the writer ends with the error,
// flags the track and keeps a header that matches what reached the disk.
TEST_F(TrackWriterThread, WriteFailureEndsTheWriterWithItsText) {
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
  // process.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered, so that the process may raise it again. The ten batches would
  // need 96000 bytes.
  small.rlim_cur = 20000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  TrackWriter writer = spawn();
  for (int i = 0; i < 10; ++i) {
    std::vector<float> batch(4800, 0.5f);
    try_send_batch(writer.feed.sender, batch);
  }
  auto joined = join_track_writer(writer.control);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The old limit is back before this check, which can leave the test early. The join came first,
  // so the writer's last writes still met the small limit.
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Failed to write audio track: File too large (os error 27)");
  EXPECT_TRUE(writer.control.stats->write_failed.load());
  EXPECT_FALSE(writer.control.stats->finalized.load());
  auto reader = open_wav_reader(path());
  ASSERT_TRUE(reader) << reader.error();
  // 20000 bytes leave room for the 44-byte header and at most 9978 samples.
  EXPECT_LE(reader->total_samples * 2 + 44, 20000u);
}

}  // namespace
}  // namespace tovalmie
