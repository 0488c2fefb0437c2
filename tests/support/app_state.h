// An application state around a freshly opened library in a temporary data folder, for
// tests of operations that take the library or settings lock themselves.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/state.h"
#include "meeting/library.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace tovalmie::testing {

// Default settings and the library opened in `data_dir` (which must exist); null after
// a failed test assertion.
inline std::shared_ptr<AppState> make_app_state(const std::filesystem::path& data_dir) {
  auto opened = open_meeting_library(data_dir);
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return nullptr;
  EXPECT_EQ(opened->library_error, std::nullopt);
  // Fields not named keep their defaults; g++ 12 warns about that for designated
  // initialisers, which is the point of them here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  return std::shared_ptr<AppState>(new AppState{.settings = Guarded<Settings>(default_settings()),
                                                .library = Guarded<LibraryState>(LibraryState{.db = std::move(opened->db)})});
#pragma GCC diagnostic pop
}

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = make_app_state(tmp_.path());
    ASSERT_NE(state_, nullptr);
  }

  AppState& state() { return *state_; }
  // The library under its lock, for setting up and checking rows around a call.
  Guarded<LibraryState>::Locked library() { return state_->library.lock(); }

  TempDir tmp_;
  std::shared_ptr<AppState> state_;
};

}  // namespace tovalmie::testing
