// The pieces of a recording session that need no sound server: receipts and health
// from track counters, the level query and its reply, and the release
// watchers' log lines.
#include <gtest/gtest.h>

#include <future>

#include "recording/recording_session.h"
#include "support/app_state.h"
#include "support/log_capture.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;

// Counters set as a writer would leave them.
std::shared_ptr<TrackStats> stats_of(std::uint64_t written, std::uint64_t flush_ms, std::uint64_t signal_ms) {
  // Ages are later taken from these values against the elapsed recording time, so both times are
  // milliseconds since the recording began. A signal time of 0 stands for "no sound heard yet",
  // not for sound at the very start.
  auto stats = std::make_shared<TrackStats>();
  stats->written_samples = written;
  stats->last_flush_ms = flush_ms;
  stats->last_signal_ms = signal_ms;
  return stats;
}

TEST(RecordingReceipt, EachTrackFromItsCounters) {
  struct Case {
    const char* label;
    std::function<void(TrackStats&)> set;
    std::uint32_t rate;
    SavedTrackCheck expected;
  };
  // The expected values read written seconds, sound detected, finalised, had errors. Where a case
  // leaves `finalized` at its default, the third value is false, while a drop, a stall or either
  // failure flag turns the fourth one true.
  const Case cases[] = {
      {"clean and finalised", [](TrackStats& s) { s.finalized = true; }, 48000, {2.0, true, true, false}},
      {"a rate of 0 counts as 1", [](TrackStats& s) { s.finalized = true; }, 0, {96000.0, true, true, false}},
      {"never heard sound", [](TrackStats& s) { s.last_signal_ms = 0; }, 48000, {2.0, false, false, false}},
      {"one dropped batch", [](TrackStats& s) { s.dropped_samples = 1; }, 48000, {2.0, true, false, true}},
      {"stalled", [](TrackStats& s) { s.stalled = true; }, 48000, {2.0, true, false, true}},
      {"capture failed", [](TrackStats& s) { s.capture_failed = true; }, 48000, {2.0, true, false, true}},
      {"write failed", [](TrackStats& s) { s.write_failed = true; }, 48000, {2.0, true, false, true}},
  };
  for (const Case& c : cases) {
    // Fresh counters for each case keep one case's flag from leaking into the next. 96000 samples
    // at 48000 Hz give 2.0 s; with a rate of 0 the divisor becomes 1, which gives 96000.0 instead
    // of a division by zero.
    auto stats = stats_of(96000, 1900, 1200);
    c.set(*stats);
    EXPECT_EQ(saved_track_check(*stats, c.rate), c.expected) << c.label;
  }
}

TEST(RecordingHealth, AgesCountFromTheRecordingStartAndNeverGoBelowZero) {
  struct Case {
    const char* label;
    std::uint64_t flush_ms;
    std::uint64_t signal_ms;
    double elapsed;
    double write_age;
    std::optional<double> signal_age;
  };
  // Age is elapsed time minus the counter: 5.0 - 4.5 = 0.5 and 5.0 - 3.0 = 2.0. Without a flush
  // the write age is the whole elapsed time, 0.25, whereas a missing signal has no age at all. A
  // counter ahead of the clock would give 5.0 - 5.2 = -0.2, which is raised to 0.0.
  const Case cases[] = {
      {"both seen", 4500, 3000, 5.0, 0.5, 2.0},
      {"no signal yet", 4500, 0, 5.0, 0.5, std::nullopt},
      {"no flush yet", 0, 0, 0.25, 0.25, std::nullopt},
      {"counters ahead of the clock", 5200, 5100, 5.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    auto stats = stats_of(72000, c.flush_ms, c.signal_ms);
    // The two failure flags get different values, so a mix-up between them in the result would
    // show. 72000 samples at 48000 Hz are the 1.5 s expected below.
    stats->dropped_samples = 7;
    stats->capture_failed = true;
    const TrackHealth health = track_health(*stats, 48000, c.elapsed);
    EXPECT_EQ(health, (TrackHealth{1.5, c.write_age, c.signal_age, 7, false, true})) << c.label;
  }
  EXPECT_EQ(track_health(*stats_of(5, 0, 0), 0, 0).written_seconds, 5.0) << "a rate of 0 counts as 1";
}

TEST(RecordingHealth, JsonFieldWithAHealthOrNull) {
  JsonWriter writer;
  writer.begin_object();
  // Null appears at two levels: a health without a signal age keeps its object and writes that one
  // field as null, while a missing health writes null for the whole object. The key is present
  // either way.
  serialize_track_health_field(writer, "microphone_health", TrackHealth{12.5, 0.25, std::nullopt, 480, false, true});
  serialize_track_health_field(writer, "system_health", std::nullopt);
  writer.end_object();
  EXPECT_EQ(writer.text(),
            R"({"microphone_health":{"written_seconds":12.5,"write_age_seconds":0.25,"signal_age_seconds":null,)"
            R"("dropped_samples":480,"write_failed":false,"capture_failed":true},"system_health":null})");
}

class RecordingLevelsTest : public testing::AppStateTest {};

TEST_F(RecordingLevelsTest, NullWhileTheLibraryIsBusy) {
  // The lock is held until the test ends. The read has to give up at once with nullopt; waiting
  // for the lock on this same thread would never finish.
  auto held = library();
  EXPECT_EQ(read_recording_levels(state().library), std::nullopt);
  EXPECT_EQ(serialize_recording_levels(std::nullopt), "null");
}

TEST_F(RecordingLevelsTest, CellsAlwaysAndHealthPerTrackOfTheRecording) {
  store_level(*library()->mic_level, 0.354f);
  store_level(*library()->system_level, 0.125f);
  auto levels = read_recording_levels(state().library);
  ASSERT_TRUE(levels);
  EXPECT_EQ(serialize_recording_levels(levels),
            R"({"microphone":0.354,"system_audio":0.125,"microphone_health":null,"system_health":null})")
      << "after a stop the cells keep their last values";

  // The start is fixed here and the reads below pass `start + 2s` as the current time, so the ages
  // come out exact without sleeping.
  const MonoTime start = now_monotonic();
  {
    // The inner scope releases the lock before the next read, which would otherwise return nullopt
    // as in the busy case.
    auto locked = library();
    RecordingSession session;
    session.id = "m";
    session.recording_start = start;
    session.microphone_rate = 44100;
    TrackControl microphone;
    // 44100 samples at 44100 Hz make 1.0 s, and a flush at 500 ms seen at 2 s is 1.5 s old.
    microphone.stats = stats_of(44100, 500, 0);
    session.microphone_writer = std::move(microphone);
    locked->active_recording = std::move(session);
  }
  levels = read_recording_levels(state().library, start + 2s);
  ASSERT_TRUE(levels);
  EXPECT_EQ(levels->microphone_health, (TrackHealth{1.0, 1.5, std::nullopt, 0, false, false}))
      << "no signal before the first sound";
  EXPECT_EQ(levels->system_health, std::nullopt) << "a recording without system audio";
  EXPECT_EQ(serialize_recording_levels(levels),
            R"({"microphone":0.354,"system_audio":0.125,"microphone_health":{"written_seconds":1.0,)"
            R"("write_age_seconds":1.5,"signal_age_seconds":null,"dropped_samples":0,"write_failed":false,)"
            R"("capture_failed":false},"system_health":null})");

  {
    auto locked = library();
    SystemAudioCapture system;
    // 96000 samples at 48000 Hz make 2.0 s; at 2 s the flush at 1500 ms is 0.5 s old and the
    // signal at 1000 ms is 1.0 s old.
    system.writer.stats = stats_of(96000, 1500, 1000);
    system.sample_rate = 48000;
    locked->active_recording->system = std::move(system);
  }
  levels = read_recording_levels(state().library, start + 2s);
  ASSERT_TRUE(levels);
  EXPECT_EQ(levels->system_health, (TrackHealth{2.0, 0.5, 1.0, 0, false, false}));
}

TEST(RecordingRelease, WatchersLogWhetherTheReleaseSignalled) {
  testing::LogCapture log;
  {
    std::promise<void> done;
    std::future<void> watched = done.get_future();
    // The worker runs to its end on this thread, so the promise is already settled when the
    // watcher looks and the watcher does not have to wait.
    microphone_release_worker(MicrophoneStream{}, std::move(done));
    microphone_teardown_watcher(std::move(watched));
  }
  {
    std::promise<void> done;
    std::future<void> watched = done.get_future();
    system_audio_release_worker(std::thread([] {}), std::move(done));
    system_audio_teardown_watcher(std::move(watched));
  }
  // Workers that ended without signalling.
  for (int i = 0; i < 2; ++i) {
    std::future<void> watched;
    {
      // Destroying a promise without a value makes its future ready with a broken-promise error.
      // The watcher must tell that from a real signal: it logs the same error line as for a
      // timeout, not "released".
      std::promise<void> dropped;
      watched = dropped.get_future();
    }
    if (i == 0) microphone_teardown_watcher(std::move(watched));
    else system_audio_teardown_watcher(std::move(watched));
  }
  // One that does not finish in time.
  std::promise<void> stuck;
  // `stuck` stays alive during the call, so its future does not become ready and the wait really
  // runs out. The short limit replaces the usual one and shows up in the message as 0.02s.
  system_audio_teardown_watcher(stuck.get_future(), 20ms);

  EXPECT_EQ(log.count("[INFO][tovalmie::meeting] Microphone stream released"), 1u) << log.text();
  EXPECT_EQ(log.count("[INFO][tovalmie::meeting] System-audio capture released"), 1u) << log.text();
  EXPECT_EQ(log.count("[ERROR][tovalmie::meeting] Microphone stream teardown did not complete within 10s; the input "
                      "device may stay open until it finishes"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("[ERROR][tovalmie::meeting] System-audio teardown still running after 20s; the recording "
                      "indicator may stay on until it finishes"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("System-audio teardown still running after 0.02s"), 1u) << log.text();
}

}  // namespace
}  // namespace tovalmie
