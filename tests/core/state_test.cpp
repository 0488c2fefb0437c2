/*
 * Checks the shared application state: what a fresh instance holds, and how its locks may be
 * taken. Compile-time assertions prove that the database is reached only through a held library
 * lock, so a breach stops the build before a test runs. The runtime tests each build their own
 * state over a temporary directory, then take locks in allowed and forbidden orders. The order
 * they exercise is library, processing slot, engine, settings; blocking on an earlier one while
 * holding a later one must abort the process.
 */
#include "core/state.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <vector>

#include "meeting/library.h"
#include "meeting/records.h"
#include "support/app_state.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

// The connection is only reachable through a held library lock.
template <typename G>
concept ExposesValue = requires(G& g) { g.value_; };
// The member access depends on S, so an ill-formed expression makes the concept false instead of
// breaking the build.
template <typename S>
concept ReachesDbWithoutLock = requires(S& s) { s.library->db; };
template <typename S>
concept ReachesDbWithLock = requires(S& s) { s.library.lock()->db; };
static_assert(!ExposesValue<Guarded<LibraryState>>);
static_assert(!ReachesDbWithoutLock<AppState>);
static_assert(ReachesDbWithLock<AppState>);
static_assert(!std::is_copy_constructible_v<AppState>);

TEST(AppState, StartsIdleWithTheOpenedLibrary) {
  // Declared before the state so that it is destroyed after it: the directory object outlives the
  // library opened there.
  testing::TempDir tmp;
  const auto owned = testing::make_app_state(tmp.path());
  ASSERT_TRUE(owned);
  AppState& state = *owned;
  EXPECT_EQ(*state.settings.lock(), Settings{});
  EXPECT_EQ(state.engine_last_used_ms->load(), 0u);
  EXPECT_FALSE(state.idle_watcher_stop->load());
  EXPECT_FALSE(state.processing_cancel->load());
  EXPECT_FALSE(state.recording_starting->load());
  EXPECT_EQ(*state.processing_meeting.lock(), std::nullopt);
  EXPECT_EQ(*state.queued_meeting.lock(), std::nullopt);
  EXPECT_FALSE(state.queued_cancel->load());
  EXPECT_TRUE(state.speaker_jobs.lock()->queue.empty());
  EXPECT_EQ(state.speaker_jobs.lock()->current, std::nullopt);
  EXPECT_FALSE(state.speaker_cancel->load());
  EXPECT_FALSE(state.mic_test.lock()->has_value());
  EXPECT_FALSE(state.note_cancel->load());
  EXPECT_TRUE(state.download_registry->downloads.empty());
  EXPECT_FALSE(state.engine->lock()->loaded_engine.has_value());
  // Held to the end of the test, since the query below uses the connection behind this lock. The
  // guards above were temporaries, each released at the end of its own statement.
  auto library = state.library.lock();
  EXPECT_EQ(library->library_error, std::nullopt);
  EXPECT_EQ(library->mic_level->load(), 0u);
  EXPECT_EQ(library->system_level->load(), 0u);
  EXPECT_TRUE(query_all_meetings(library->db).empty());
}

TEST(AppState, TryLockGivesUpWhileAnotherThreadHoldsTheLock) {
  testing::TempDir tmp;
  const auto owned = testing::make_app_state(tmp.path());
  ASSERT_TRUE(owned);
  AppState& state = *owned;
  auto try_elsewhere = [&] {
    // The async policy forces a second thread; a deferred call would run inside get() on the
    // thread that holds the lock. Only the bool leaves the lambda, so a lock won here is released
    // before get() returns.
    return std::async(std::launch::async, [&] { return state.library.try_lock().has_value(); }).get();
  };
  {
    auto held = state.library.lock();
    EXPECT_FALSE(try_elsewhere());
  }
  EXPECT_TRUE(try_elsewhere());
}

// The documented order, taken whole, then released and taken again in part.
TEST(LockOrder, TheDocumentedOrderIsAccepted) {
  testing::TempDir tmp;
  const auto owned = testing::make_app_state(tmp.path());
  ASSERT_TRUE(owned);
  AppState& state = *owned;
  {
    auto library = state.library.lock();
    auto slot = state.processing_meeting.lock();
    auto engine = state.engine->lock();
    auto settings = state.settings.lock();
  }
  {
    // Skipping library and slot is fine: only the relative order of the locks taken matters.
    auto engine = state.engine->lock();
    auto settings = state.settings.lock();
  }
  // Unranked locks are not part of the order.
  auto settings = state.settings.lock();
  auto queued = state.queued_meeting.lock();
  SUCCEED();
}

TEST(LockOrder, ATryLockAgainstTheOrderIsAllowedButCountsForLaterWaits) {
  testing::TempDir tmp;
  const auto owned = testing::make_app_state(tmp.path());
  ASSERT_TRUE(owned);
  AppState& state = *owned;
  auto engine = state.engine->lock();
  // Trying never deadlocks: it gives up when the lock is busy.
  auto library = state.library.try_lock();
  EXPECT_TRUE(library.has_value());
}

using LockOrderDeathTest = ::testing::Test;

struct InversionCase {
  const char* name;
  std::function<void(AppState&)> take;
  const char* message;
};

TEST_F(LockOrderDeathTest, TakingALockAgainstTheOrderAborts) {
  // This style reruns the test binary for each death check instead of continuing in a bare fork,
  // which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<InversionCase> cases = {
      {"engine then library",
       [](AppState& s) {
         auto engine = s.engine->lock();
         auto library = s.library.lock();
       },
       "waiting for the library lock while holding the engine lock"},
      {"settings then processing slot",
       [](AppState& s) {
         auto settings = s.settings.lock();
         auto slot = s.processing_meeting.lock();
       },
       "waiting for the processing slot lock while holding the settings lock"},
      {"library twice",
       [](AppState& s) {
         auto library = s.library.lock();
         auto again = s.library.lock();
       },
       "waiting for the library lock while holding the library lock"},
      {"a try-locked engine, then the library",
       [](AppState& s) {
         // A successful try counts as holding the engine, so the blocking wait on the next line
         // aborts just as in the first case.
         auto engine = s.engine->try_lock();
         auto library = s.library.lock();
       },
       "waiting for the library lock while holding the engine lock"},
  };
  for (const InversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const auto owned = testing::make_app_state(tmp.path());
    ASSERT_TRUE(owned);
    AppState& state = *owned;
    // The locks are taken in the child process, so the parent's state stays unlocked. The case
    // fails if the call returns or if stderr lacks the message.
    EXPECT_DEATH(c.take(state), c.message);
  }
}

// A released lock no longer counts.
TEST(LockOrder, ReleasedLocksAreForgotten) {
  testing::TempDir tmp;
  const auto owned = testing::make_app_state(tmp.path());
  ASSERT_TRUE(owned);
  AppState& state = *owned;
  // The optional lets the guard be dropped before the scope ends. Without the reset, the library
  // lock below would be the engine-then-library inversion and abort.
  std::optional<Guarded<TranscriptionManager>::Locked> engine(state.engine->lock());
  engine.reset();
  auto library = state.library.lock();
  SUCCEED();
}

}  // namespace
}  // namespace tovalmie
