/*
 * Checks when the speech model is dropped from memory, both by a direct call and by the watcher
 * thread that does it after a time without use. A drop must happen only when no recording,
 * processing or other lock holder is in the way, and it sends exactly one event with its reason.
 * The first fixture loads a small test model; the second adds a watcher on a settable clock. Tests
 * that restart the watcher must clear the stop flag first, because stop() leaves it set.
 */
#include "processing/model_unloading.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "support/app_state.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/speech_models.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// The payload is compared as text, so the reason has to stand before the state.
EmittedEvent unloaded(std::string_view reason) {
  return {"model-state-changed", fmt::format(R"({{"reason":"{}","state":"unloaded"}})", reason)};
}

// Holds a lock on another thread (a try-lock by the owning thread itself would be
// undefined) until the holder goes out of scope.
template <typename T>
class LockHolder {
 public:
  // Returns only once the other thread has the lock, so the code under test is sure to find it
  // taken. That wait is also what lets the thread use the local promise by reference.
  explicit LockHolder(Guarded<T>& guarded) {
    std::promise<void> taken;
    thread_ = std::thread([&guarded, &taken, released = released_.get_future()]() mutable {
      auto locked = guarded.lock();
      taken.set_value();
      released.wait();
    });
    taken.get_future().wait();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  // The release has to come before the join, since the thread waits for it and a join alone would
  // never return.
  ~LockHolder() {
    released_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> released_;
  std::thread thread_;
};

// The shared state with the level model loaded in its engine holder.
class ModelUnloading : public AppStateTest {
 protected:
  // Loads the model for real, because an unload with nothing loaded sends no event and the tests
  // could not tell it from a refusal.
  void SetUp() override {
    AppStateTest::SetUp();
    use_level_model(*state().engine, tmp_ / "model");
    ASSERT_TRUE(ensure_model_loaded(*state().engine->lock(), false));
  }

  // Takes the engine lock, so it must not be called while a LockHolder has that lock: it would
  // wait for good. The tests therefore look only after the holder is gone.
  bool model_loaded() { return state().engine->lock()->loaded_engine.has_value(); }

  RecordingShell recorder_;
  Shell shell_ = recorder_.shell();
};

TEST_F(ModelUnloading, UnloadsAnIdleModelAndSaysWhy) {
  unload_model_and_notify(state(), shell_, "meeting_complete");
  EXPECT_FALSE(model_loaded());
  EXPECT_EQ(recorder_.snapshot(), std::vector<EmittedEvent>{unloaded("meeting_complete")});

  // Nothing left to drop: no second event.
  unload_model_and_notify(state(), shell_, "meeting_complete");
  EXPECT_EQ(recorder_.snapshot().size(), 1u);
}

// Two kinds of obstacle are covered: state that says the model is needed, with all locks free, and
// a lock that is merely busy. In the second case the call must give up at once, since the holder
// lets go only after it returns.
TEST_F(ModelUnloading, KeepsTheModelWhileAnythingUsesIt) {
  const struct {
    std::string name;
    // The returned pointer keeps a lock holder alive and destroys it with its real type; cases
    // that only set state return a null one.
    std::function<std::shared_ptr<void>(AppState&)> occupy;
  } cases[] = {
      {"recording", [](AppState& s) {
         // The lock is released at the end of this statement, so it is the recording itself that
         // stops the unload.
         s.library.lock()->active_recording = RecordingSession{.id = "rec"};
         return std::shared_ptr<void>();
       }},
      {"meeting in the slot", [](AppState& s) {
         *s.processing_meeting.lock() = "m1";
         return std::shared_ptr<void>();
       }},
      {"library lock busy",
       [](AppState& s) { return std::make_shared<LockHolder<LibraryState>>(s.library); }},
      {"slot lock busy",
       [](AppState& s) { return std::make_shared<LockHolder<std::optional<std::string>>>(s.processing_meeting); }},
      {"engine lock busy",
       [](AppState& s) { return std::make_shared<LockHolder<TranscriptionManager>>(*s.engine); }},
  };
  for (const auto& c : cases) {
    {
      // Must live until the unload call has returned, or the lock would already be free again.
      auto held = c.occupy(state());
      unload_model_and_notify(state(), shell_, "idle_timeout");
    }
    EXPECT_TRUE(model_loaded()) << c.name;
    EXPECT_TRUE(recorder_.snapshot().empty()) << c.name;
    // The cases share one state, so what this one set is cleared for the next to be tested alone.
    library()->active_recording.reset();
    *state().processing_meeting.lock() = std::nullopt;
  }
}

// The idle watcher on a wall clock the test sets, checking every 2 ms.
class IdleWatcher : public ModelUnloading {
 protected:
  static constexpr std::uint64_t kLastUse = 1'700'000'000'000;  // Unix ms

  void SetUp() override {
    ModelUnloading::SetUp();
    state().engine_last_used_ms->store(kLastUse);
    set_timeout(600);
  }
  // Also covers a test that stops at a failed assertion: destroying a thread that is still
  // joinable would end the whole program.
  void TearDown() override { stop(); }

  void set_timeout(std::uint64_t seconds) { state().settings.lock()->model_unload_timeout = seconds; }
  void set_clock(std::uint64_t unix_ms) { now_ms_->store(unix_ms); }

  // The clock keeps its own reference to the shared time, so a test can move it while the watcher
  // runs. The stop flag is not cleared here.
  void start() {
    IdleWatcherOptions options{.period = 2ms};
    options.clock.utc = [now = now_ms_] { return UtcTime(std::chrono::milliseconds(now->load())); };
    watcher_ = start_model_idle_watcher(state_, shell_, options);
  }
  // May be called twice, by the test and by TearDown. The early return also keeps the second call
  // from reaching for a state that the test has already dropped.
  void stop() {
    if (!watcher_.joinable()) return;
    state().idle_watcher_stop->store(true);
    watcher_.join();
  }

  // Many periods, in which an unload that is due would have happened.
  static void let_it_check() { std::this_thread::sleep_for(60ms); }
  // A generous limit: a loaded machine may starve the watcher's thread for a while.
  bool unloads_in_time() {
    // Returns as soon as the model is gone, so the ten seconds are spent only on a failure.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (!model_loaded()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::shared_ptr<std::atomic<std::int64_t>> now_ms_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::thread watcher_;
};

TEST_F(IdleWatcher, UnloadsOnlyOnceTheTimeoutHasPassed) {
  set_clock(kLastUse + 600'000);
  start();
  let_it_check();
  EXPECT_TRUE(model_loaded()) << "exactly the timeout is not past it";

  set_clock(kLastUse + 600'001);
  ASSERT_TRUE(unloads_in_time());
  // Joining before the events are read matters: the model can be seen gone a moment before the
  // watcher has sent its event.
  stop();
  EXPECT_EQ(recorder_.snapshot(), std::vector<EmittedEvent>{unloaded("idle_timeout")});
}

// Each case would unload if the arithmetic were careless. A wrapped timeout of 384 ms is less than
// the 10,000 ms that have passed, and a negative difference taken as unsigned would be an enormous
// idle time.
TEST_F(IdleWatcher, NeverUnloadsWithTimeoutZeroOrTooLargeOrAClockBeforeTheLastUse) {
  const struct {
    std::string name;
    std::uint64_t timeout;
    std::int64_t now_ms;
  } cases[] = {
      {"timeout 0", 0, kLastUse + 10'000'000},
      // Times 1000 this wraps to 384 ms.
      {"timeout past 64-bit milliseconds", std::numeric_limits<std::uint64_t>::max() / 1000 + 1, kLastUse + 10'000},
      {"clock before the last use", 1, kLastUse - 10'000'000},
      {"clock before 1970", 1, -5'000},
  };
  for (const auto& c : cases) {
    set_timeout(c.timeout);
    set_clock(c.now_ms);
    state().idle_watcher_stop->store(false);
    start();
    let_it_check();
    stop();
    EXPECT_TRUE(model_loaded()) << c.name;
    EXPECT_TRUE(recorder_.snapshot().empty()) << c.name;
  }
}

TEST_F(IdleWatcher, WaitsWhileRecordingProcessingOrTranscribing) {
  // An hour since the last use against a timeout of ten minutes, so only the case itself can hold
  // the unload back.
  set_clock(kLastUse + 3'600'000);
  const struct {
    std::string name;
    bool live_transcription;
    std::function<std::shared_ptr<void>(AppState&)> occupy;
  } cases[] = {
      {"recording", false, [](AppState& s) {
         s.library.lock()->active_recording = RecordingSession{.id = "rec"};
         return std::shared_ptr<void>();
       }},
      {"recording with live transcription", true, [](AppState& s) {
         s.library.lock()->active_recording = RecordingSession{.id = "rec"};
         return std::shared_ptr<void>();
       }},
      {"processing", false, [](AppState& s) {
         *s.processing_meeting.lock() = "m1";
         return std::shared_ptr<void>();
       }},
      {"engine busy", false,
       [](AppState& s) { return std::make_shared<LockHolder<TranscriptionManager>>(*s.engine); }},
  };
  for (const auto& c : cases) {
    // A recording must hold the model whether or not it is transcribed live.
    state().settings.lock()->meeting_live_transcription_enabled = c.live_transcription;
    state().idle_watcher_stop->store(false);
    {
      // The watcher runs only while the case holds, so nothing slips in between cases.
      auto held = c.occupy(state());
      start();
      let_it_check();
      stop();
    }
    EXPECT_TRUE(model_loaded()) << c.name;
    EXPECT_TRUE(recorder_.snapshot().empty()) << c.name;
    library()->active_recording.reset();
    *state().processing_meeting.lock() = std::nullopt;
  }
  // Once nothing is in the way the next check unloads.
  state().idle_watcher_stop->store(false);
  start();
  // Proves that the unload was due all along; the single event below shows that no case let one
  // through.
  EXPECT_TRUE(unloads_in_time());
  stop();
  EXPECT_EQ(recorder_.snapshot(), std::vector<EmittedEvent>{unloaded("idle_timeout")});
}

TEST_F(IdleWatcher, EndsOnTheStopFlagOrWhenTheStateIsGone) {
  LogCapture log;
  start();
  stop();  // joins: the watcher saw the flag
  EXPECT_EQ(log.count("Model idle watcher thread started"), 1u);
  EXPECT_EQ(log.count("Model idle watcher thread shutting down"), 1u);

  state().idle_watcher_stop->store(false);
  start();
  // Drops the test's reference, so this works only if the watcher does not keep the state alive
  // between checks.
  state_.reset();
  // Joined directly, because stop() would need the state to set its flag.
  watcher_.join();
  EXPECT_EQ(log.count("Model idle watcher thread shutting down"), 1u) << "a lost state ends it without a line";
}

}  // namespace
}  // namespace tovalmie
