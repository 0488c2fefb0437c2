/*
 * Follows system audio from the ring that takes in samples, through the pump that cuts them into
 * batches, to the finished track. The ring tests push and pop on one thread and watch the overflow
 * count and the wake descriptor. The pump tests fill a ring themselves and stand in for the writer
 * by holding the receiving end of its queue. The remaining tests start whole captures, with a
 * sound server, without a sink and without a server, where a stop goes to the pump before the
 * writer and the thread are joined.
 */
#include "audio/system_audio.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <numeric>
#include <thread>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/sound_server_fixture.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
using testing::kSpeakersRate;
using testing::kSpeakersSink;

// Consecutive values make a lost, repeated or swapped sample show up in a comparison. Floats hold
// whole numbers exactly up to 2^24, far above the values used here.
std::vector<float> ramp(std::size_t n, float from = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(SystemAudioRing, KeepsOrderAcrossTheWrap) {
  auto shared = make_system_audio_shared(1000);
  std::vector<float> out(700);
  // Pushing and popping 700 moves both positions forward without leaving anything behind, so the
  // next 900 samples put 300 before the end of the buffer and 600 at its start.
  push_system_samples(*shared, ramp(700));
  ASSERT_EQ(pop_system_samples(*shared, out), 700u);
  push_system_samples(*shared, ramp(900, 700.0f));  // runs over the end of the buffer
  out.resize(1000);
  // A pop may return less than the buffer it is given: 1000 places are offered and 900 filled, so
  // out is cut to 900 before the comparison.
  ASSERT_EQ(pop_system_samples(*shared, out), 900u);
  out.resize(900);
  EXPECT_EQ(out, ramp(900, 700.0f));
  EXPECT_EQ(pop_system_samples(*shared, out), 0u);
}

// Deliveries that only partly fit: the rest is refused and counted; ten in a row are
// tolerated, the eleventh ends the capture, and one that fits in between starts the
// count again.
TEST(SystemAudioRing, ShortDeliveriesEndTheCaptureFromTheEleventhInARow) {
  auto shared = make_system_audio_shared(1000);
  push_system_samples(*shared, ramp(900));
  push_system_samples(*shared, ramp(512));
  EXPECT_EQ(shared->refused.load(), 412u) << "100 free places taken, 412 refused";
  EXPECT_EQ(shared->overflow_count.load(), 1);
  // The first short delivery has filled the ring, so these nine find no room at all and bring the
  // run to ten.
  for (int i = 2; i <= 10; ++i) push_system_samples(*shared, ramp(512));
  EXPECT_FALSE(shared->stop.load()) << "ten short deliveries are tolerated";

  std::vector<float> out(1000);
  ASSERT_EQ(pop_system_samples(*shared, out), 1000u);
  push_system_samples(*shared, ramp(10));
  EXPECT_EQ(shared->overflow_count.load(), 0) << "a delivery that fits starts the count again";
  push_system_samples(*shared, {});
  EXPECT_EQ(shared->overflow_count.load(), 0) << "an empty delivery counts as one that fits";

  // The ring still holds the 10 samples pushed above, so 990 fit exactly and leave the count at
  // zero with no place free.
  push_system_samples(*shared, ramp(990));
  for (int i = 1; i <= 10; ++i) push_system_samples(*shared, ramp(512));
  EXPECT_FALSE(shared->stop.load());
  push_system_samples(*shared, ramp(512));
  EXPECT_TRUE(shared->stop.load()) << "the eleventh in a row";
  EXPECT_EQ(shared->end.load(), SystemAudioShared::End::Overflow);

  // Remembered before the ring is emptied. The pop makes room, so the later push is turned away
  // only because the capture has ended, and it must not add to the refused samples either.
  const std::uint64_t refused = shared->refused.load();
  ASSERT_EQ(pop_system_samples(*shared, out), 1000u);
  push_system_samples(*shared, ramp(10));
  EXPECT_EQ(pop_system_samples(*shared, out), 0u) << "nothing is taken after the end";
  EXPECT_EQ(shared->refused.load(), refused);
}

// The producer wakes the pump once the ring holds two batches, not for every piece the
// server hands over; the end of the capture wakes it too.
TEST(SystemAudioRing, ProducerWakesThePumpOnceTwoBatchesWait) {
  // Tells whether a wake has arrived since the last call. The poll has a zero timeout and comes
  // first, so the read is reached only when there is something to read; the read resets the
  // counter, and several wakes in between show up as one.
  const auto woken = [](SystemAudioShared& shared) {
    pollfd wake{shared.wake.fd, POLLIN, 0};
    if (::poll(&wake, 1, 0) != 1) return false;
    eventfd_t ignored = 0;
    ::eventfd_read(shared.wake.fd, &ignored);
    return true;
  };
  auto shared = make_system_audio_shared(3 * kSystemPumpWakeSamples);
  ASSERT_GE(shared->wake.fd, 0);
  std::vector<float> out(kSystemPumpWakeSamples);

  push_system_samples(*shared, ramp(kSystemPumpWakeSamples - 1));
  EXPECT_FALSE(woken(*shared)) << "one sample short of two batches";
  push_system_samples(*shared, ramp(1));
  EXPECT_TRUE(woken(*shared)) << "two batches in the ring";
  push_system_samples(*shared, ramp(100));
  EXPECT_TRUE(woken(*shared)) << "still two batches or more: a lagging pump is woken again";

  // Empties the ring in two pops, since out holds only two batches, so the count towards the next
  // wake starts from nothing.
  ASSERT_EQ(pop_system_samples(*shared, out), kSystemPumpWakeSamples);
  ASSERT_EQ(pop_system_samples(*shared, out), 100u);
  // With batches of 2048 the threshold is 4096: four pieces make 3600, and the fifth makes 4500.
  for (int piece = 0; piece < 4; ++piece) push_system_samples(*shared, ramp(900));
  EXPECT_FALSE(woken(*shared)) << "four pieces of 900: less than two batches";
  push_system_samples(*shared, ramp(900));
  EXPECT_TRUE(woken(*shared)) << "the fifth piece reaches 4,500";

  auto ending = make_system_audio_shared(3 * kSystemPumpWakeSamples);
  for (int i = 0; i < 3; ++i) push_system_samples(*ending, ramp(kSystemPumpWakeSamples));
  // Besides checking the wake, this call clears it, so the one found at the end must come from the
  // pushes after it.
  ASSERT_TRUE(woken(*ending));
  // One round more than the tolerance, because that many short deliveries in a row are still
  // accepted.
  for (int i = 0; i <= kSystemOverflowTolerance; ++i) push_system_samples(*ending, ramp(10));
  EXPECT_TRUE(ending->stop.load());
  EXPECT_TRUE(woken(*ending)) << "the end of the capture wakes the pump";
}

// The pump's loop against a ring the test fills, with the test holding the writer's
// queue.
class SystemAudioPump : public ::testing::Test {
 protected:
  // The sending end moves into the feed that the pump writes to, while the test keeps the
  // receiving end. Counters and stats are created anew for each test.
  void SetUp() override {
    auto ends = make_batch_channel(kTrackQueueCapacity);
    ASSERT_TRUE(ends);
    receiver_ = std::move(ends->receiver);
    feed_ = TrackFeed{std::move(ends->sender), now_monotonic(), std::make_shared<std::atomic<std::uint64_t>>(0),
                      std::make_shared<TrackStats>(), Clock{}};
  }

  // Takes what is queued now and never waits, so the pump must have returned before the call if
  // the result is to be complete. It stops at the first answer that is not a batch.
  std::vector<std::vector<float>> received() {
    std::vector<std::vector<float>> out;
    std::vector<float> batch;
    while (try_receive_batch(receiver_, batch) == BatchReceive::Batch) out.push_back(std::move(batch));
    return out;
  }

  TrackFeed feed_;
  BatchReceiver receiver_;
  LevelCell level_ = make_level_cell();
  // Set by a test to ask the pump to end; left false where the ring's own end should finish it.
  std::atomic<bool> pump_stop_{false};
};

TEST_F(SystemAudioPump, OverflowEndsTheTrackAsFailedWithTheRefusedSamplesCounted) {
  testing::LogCapture log;
  auto shared = make_system_audio_shared(3000);
  push_system_samples(*shared, ramp(2500));
  // The first of these 1000 fills the last 500 places and the ten after it are refused whole,
  // which makes the 10500 dropped samples checked below. Values continue from 2500, so the ring
  // holds one unbroken ramp of 3000.
  for (int i = 0; i <= kSystemOverflowTolerance; ++i) push_system_samples(*shared, ramp(1000, 2500.0f + 1000.0f * i));
  ASSERT_TRUE(shared->stop.load());

  drain_system_audio(*shared, feed_, *level_, pump_stop_);  // returns once the ring is drained
  const auto batches = received();
  // 3000 samples are one full batch of 2048 and a rest of 952.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], ramp(2048)) << "full batches first";
  EXPECT_EQ(batches[1], ramp(952, 2048.0f)) << "then what was left, in order";
  EXPECT_EQ(feed_.stats->dropped_samples.load(), 500u + 10u * 1000u);
  EXPECT_TRUE(feed_.stats->capture_failed.load()) << "the capture ended before the stop";
  // Eleven short deliveries still produce a single message.
  EXPECT_EQ(log.count("Stream terminating due to buffer pressure"), 1u);
}

TEST_F(SystemAudioPump, StopSetBeforeTheStartDiscardsTheRing) {
  auto shared = make_system_audio_shared(8192);
  push_system_samples(*shared, ramp(5000));
  // Set before the pump runs, so not even the full batches among the 5000 waiting samples are
  // sent. An asked-for stop is also not recorded as a failed capture.
  pump_stop_ = true;
  drain_system_audio(*shared, feed_, *level_, pump_stop_);
  EXPECT_TRUE(received().empty());
  EXPECT_FALSE(feed_.stats->capture_failed.load());
}

TEST_F(SystemAudioPump, StopDispatchesTheBatchInProgress) {
  auto shared = make_system_audio_shared(8192);
  push_system_samples(*shared, ramp(3000));
  std::thread pump([&] { drain_system_audio(*shared, feed_, *level_, pump_stop_); });
  std::vector<float> first;
  // The pump runs on its own thread here, so the test waits for the first batch, up to five
  // seconds.
  ASSERT_EQ(receive_batch(receiver_, first, 5s), BatchReceive::Batch);
  EXPECT_EQ(first.size(), kSystemBatchSamples);
  // Once the ring is empty the pump holds the rest in its batch and waits for more.
  for (int i = 0; i < 500 && shared->read_position.load() != shared->write_position.load(); ++i)
    std::this_thread::sleep_for(10ms);
  // The stop comes only after the ring is empty, because the previous test shows that samples
  // still in the ring can be discarded. The 952 left are then in the pump's batch.
  pump_stop_ = true;
  // Joining first makes sure the last batch is in the queue when received() looks, as that does
  // not wait.
  pump.join();
  const auto rest = received();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], ramp(952, 2048.0f));
  EXPECT_FALSE(feed_.stats->capture_failed.load());
  // The ramp lies far above full scale, so rms_level caps this at 1.
  EXPECT_FLOAT_EQ(load_level(*level_), rms_level(rest[0]));
}

// Gives each test a sound server, a track path in a temporary directory and a level cell, which
// the running capture updates while the test reads it.
class SystemAudio : public testing::SoundServerTest {
 protected:
  std::filesystem::path track() const { return dir_ / "system-audio.wav"; }

  testing::TempDir dir_;
  LevelCell level_ = make_level_cell();
};

TEST_F(SystemAudio, RecordsWhatIsPlayedAtTheSinkRate) {
  auto capture = start_system_audio_capture(track(), level_, now_monotonic());
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(capture->sample_rate, kSpeakersRate);
  ASSERT_TRUE(server->wake_sink(kSpeakersSink));

  // Silence after the tone keeps the sink rendering until the tone's last fragment is
  // delivered: a null sink with nothing to play renders nothing, not silence.
  auto tone = testing::sine_wave(0.5f, 440.0, kSpeakersRate, 2.0, 2);
  // Adds 0.3 seconds for two interleaved channels. The multiplication has to come before the
  // division, since 3 / 10 alone is zero in integers.
  tone.resize(tone.size() + 2 * kSpeakersRate * 3 / 10, 0.0f);
  auto playing = server->start_playing(kSpeakersSink, tone, kSpeakersRate, 2);
  ASSERT_TRUE(playing) << playing.error();
  std::vector<float> levels;
  // waitpid returns 0 as long as the player runs, so the level is sampled about every 10 ms until
  // it exits.
  while (::waitpid(playing->pid, nullptr, WNOHANG) == 0) {
    levels.push_back(load_level(*level_));
    std::this_thread::sleep_for(10ms);
  }
  // The loop above has already reaped the player, and its process number may be given out again,
  // so it must not be used any more.
  playing->pid = -1;
  // The sound's last fragment is delivered up to one fragment after it ends.
  std::this_thread::sleep_for(kSystemAudioFragment + 100ms);

  // The pump is stopped before the writer is joined, because the writer finishes with the pump.
  // Joining the thread comes last, once the stop has been acknowledged.
  EXPECT_TRUE(stop_system_audio_pump(*capture, 500ms)) << "the pump acknowledges the stop";
  auto joined = join_track_writer(capture->writer);
  ASSERT_TRUE(joined) << joined.error();
  capture->pump_thread.take().join();

  std::ranges::sort(levels);
  ASSERT_FALSE(levels.empty());
  // The loudest reading is the one to judge, since batches that are partly or wholly silent read
  // lower. A sine of amplitude 0.5 has a level of 0.5 / sqrt(2), about 0.354.
  EXPECT_NEAR(levels.back(), 0.354f, 0.02f);
  const TrackStats& stats = *capture->writer.stats;
  EXPECT_TRUE(stats.finalized.load());
  EXPECT_FALSE(stats.capture_failed.load()) << "a stop is no failure";
  EXPECT_EQ(stats.dropped_samples.load(), 0u);
  EXPECT_GT(stats.last_signal_ms.load(), 0u);

  auto reader = open_wav_reader(track());
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->spec.sample_rate, kSpeakersRate);
  // The tone was played in stereo; the track holds one channel.
  EXPECT_EQ(reader->spec.channels, 1);
  const auto samples = testing::read_all_samples(track());
  const auto tone_seen = testing::tone_stats(std::span<const std::int16_t>(samples), kSpeakersRate);
  EXPECT_NEAR(tone_seen.loud_seconds, 2.0, 0.05) << "the whole tone is in the track";
  EXPECT_NEAR(tone_seen.rms, 0.3536, 0.01);
}

TEST_F(SystemAudio, LostSinkEndsTheCaptureAsAFailure) {
  testing::LogCapture log;
  auto capture = start_system_audio_capture(track(), level_, now_monotonic());
  ASSERT_TRUE(capture) << capture.error();
  // Removing the sink under the running capture makes it end without any stop being asked for.
  ASSERT_TRUE(server->unload_module(server->speakers_module));
  // The pump ends by itself, and the writer with it.
  ASSERT_EQ(capture->stop_ack.wait_for(5s), std::future_status::ready);
  // The writer may still be closing the track when the pump's acknowledgement arrives, so this
  // allows it up to three seconds.
  for (int i = 0; i < 300 && !capture->writer.stats->finalized.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(capture->writer.stats->finalized.load());
  EXPECT_TRUE(capture->writer.stats->capture_failed.load());
  EXPECT_NE(log.text().find("[ERROR][tovalmie::system_audio] System-audio stream error: Entity killed"),
            std::string::npos)
      << log.text();
  // Waiting on the acknowledgement earlier did not use it up, so a stop after the capture has
  // ended still succeeds at once.
  EXPECT_TRUE(stop_system_audio_pump(*capture, 500ms)) << "the stop finds the acknowledgement waiting";
  EXPECT_TRUE(join_track_writer(capture->writer));
  capture->pump_thread.take().join();
}

TEST_F(SystemAudio, NoDefaultSinkMeansUnavailable) {
  // A sound server can make another sink the default when one disappears, so the microphone
  // modules are unloaded along with the speakers.
  ASSERT_TRUE(server->unload_module(server->test_mic_module));
  ASSERT_TRUE(server->unload_module(server->mic_feed_module));
  ASSERT_TRUE(server->unload_module(server->speakers_module));
  auto capture = start_system_audio_capture(track(), level_, now_monotonic());
  ASSERT_FALSE(capture);
  EXPECT_TRUE(capture.error().starts_with("System audio is unavailable: Failed to get default output device: "))
      << capture.error();
  // A capture that could not start leaves no track behind.
  EXPECT_FALSE(std::filesystem::exists(track()));
}

TEST(SystemAudioWithoutServer, IsUnavailableWithTheReason) {
  testing::TempDir dir;
  // Points the client at a socket path in a fresh directory where nothing listens, so a sound
  // server running on the machine is not used instead.
  testing::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "native").string());
  auto capture = start_system_audio_capture(dir / "system-audio.wav", make_level_cell(), now_monotonic());
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "System audio is unavailable: Could not reach the sound server: Connection refused");
}

}  // namespace
}  // namespace tovalmie
