// An application state around a freshly opened library in a temporary data folder, for
// tests of operations that take the library or settings lock themselves.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/state.h"
#include "meeting/library.h"
#include "support/temp_dir.h"

namespace tovalmie::testing {

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_meeting_library(tmp_.path());
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(opened->library_error, std::nullopt);
    // Fields not named keep their defaults; g++ 12 warns about that for designated
    // initialisers, which is the point of them here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    state_.reset(new AppState{.library = Guarded<LibraryState>(LibraryState{.db = std::move(opened->db)})});
#pragma GCC diagnostic pop
  }

  AppState& state() { return *state_; }
  // The library under its lock, for setting up and checking rows around a call.
  Guarded<LibraryState>::Locked library() { return state_->library.lock(); }

  TempDir tmp_;
  std::unique_ptr<AppState> state_;
};

}  // namespace tovalmie::testing
