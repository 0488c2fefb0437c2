// GoogleTest fixture that gives every test its own private sound server
// (support/sound_server.h). A server that cannot start fails the test with the reason.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/sound_server.h"

namespace tovalmie::testing {

class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = SoundServer::start();
    ASSERT_TRUE(started) << "The private sound server could not start: " << started.error();
    server = std::move(*started);
  }

  std::unique_ptr<SoundServer> server;
};

}  // namespace tovalmie::testing
