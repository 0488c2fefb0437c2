/*
 * Checks the application state at compile time and at run time. Static assertions pin down that
 * the database can be named only through a lock, and the tests open a library in a temporary
 * directory to check the starting values and lock contention.
 */
#include "app/state.h"

#include <gtest/gtest.h>

#include <future>

#include "meeting/library.h"
#include "meeting/records.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

// The connection is only reachable through a held library lock.
template <typename G>
concept ExposesValue = requires(G& g) { g.value_; };
// An ill-formed expression on a template parameter makes the concept false instead of stopping the
// build, so denied access can be asserted.
template <typename S>
concept ReachesDbWithoutLock = requires(S& s) { s.library->db; };
template <typename S>
concept ReachesDbWithLock = requires(S& s) { s.library.lock()->db; };
static_assert(!ExposesValue<Guarded<LibraryState>>);
static_assert(!ReachesDbWithoutLock<AppState>);
static_assert(ReachesDbWithLock<AppState>);
static_assert(!std::is_copy_constructible_v<AppState>);

// A failed open throws, ending the test before any expectation runs.
AppState make_state(const std::filesystem::path& data_dir) {
  auto opened = open_meeting_library(data_dir);
  if (!opened) throw std::runtime_error(opened.error());
  return AppState{.library = Guarded<LibraryState>(
                      LibraryState{.db = std::move(opened->db), .library_error = opened->library_error})};
}

TEST(AppState, StartsIdleWithTheOpenedLibrary) {
  testing::TempDir tmp;
  AppState state = make_state(tmp.path());
  EXPECT_EQ(*state.settings.lock(), Settings{});
  EXPECT_EQ(state.engine_last_used_ms->load(), 0u);
  EXPECT_FALSE(state.idle_watcher_stop->load());
  EXPECT_FALSE(state.processing_cancel->load());
  EXPECT_FALSE(state.recording_starting->load());
  EXPECT_EQ(*state.processing_meeting.lock(), std::nullopt);
  auto library = state.library.lock();
  EXPECT_EQ(library->library_error, std::nullopt);
  EXPECT_EQ(library->mic_level->load(), 0u);
  EXPECT_EQ(library->system_level->load(), 0u);
  EXPECT_TRUE(query_all_meetings(library->db).empty());
}

TEST(AppState, TryLockGivesUpWhileAnotherThreadHoldsTheLock) {
  testing::TempDir tmp;
  AppState state = make_state(tmp.path());
  auto try_elsewhere = [&] {
    // The explicit launch policy forces a second thread; a deferred task would run inside get(),
    // on the thread holding the lock.
    return std::async(std::launch::async, [&] { return state.library.try_lock().has_value(); }).get();
  };
  {
    auto held = state.library.lock();
    EXPECT_FALSE(try_elsewhere());
  }
  // The inner scope has released the lock, so the same attempt now succeeds.
  EXPECT_TRUE(try_elsewhere());
}

}  // namespace
}  // namespace tovalmie
