// The microphone list and the microphone probe against a private sound server, and
// against servers that cannot be reached or never answer.
#include "audio/inputs.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/scoped_env.h"
#include "support/silent_server.h"
#include "support/sound_server_fixture.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

using testing::kTestMicName;

class AudioInputsTest : public testing::SoundServerTest {
 protected:
  // Another microphone on the feed sink's monitor, described `description`.
  void add_source(const std::string& source_name, const std::string& description) {
    auto loaded = server->load_module({"module-remap-source", std::string("master=") + testing::kMicFeedSink + ".monitor",
                                       "source_name=" + source_name,
                                       "source_properties='device.description=\"" + description + "\"'"});
    ASSERT_TRUE(loaded) << loaded.error();
  }
};

TEST_F(AudioInputsTest, ListsMicrophonesByDescriptionWithoutMonitors) {
  add_source("second_test_mic", kTestMicName);
  add_source("usb_headset", "USB Headset");
  const std::vector<AudioInput> expected{
      {.name = kTestMicName, .is_default = true},
      // Named like the default: the page cannot tell them apart, and neither can the
      // capture, which opens the first of that name.
      {.name = kTestMicName, .is_default = true},
      {.name = "USB Headset", .is_default = false},
  };
  EXPECT_EQ(list_audio_inputs(), expected);
  EXPECT_EQ(serialize_audio_inputs(list_audio_inputs()),
            R"([{"name":"Test Mic","is_default":true},{"name":"Test Mic","is_default":true},)"
            R"({"name":"USB Headset","is_default":false}])");
  EXPECT_EQ(probe_microphone_permission(), "granted");

  ASSERT_TRUE(server->pactl({"set-default-source", "usb_headset"}));
  const auto after = list_audio_inputs();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].is_default, false);
  EXPECT_EQ(after[2].is_default, true);
}

TEST_F(AudioInputsTest, AServerWithOnlyMonitorsHasNoMicrophone) {
  ASSERT_TRUE(server->unload_module(server->test_mic_module));
  EXPECT_EQ(list_audio_inputs(), std::vector<AudioInput>{});
  EXPECT_EQ(serialize_audio_inputs({}), "[]");
  EXPECT_EQ(probe_microphone_permission(), "unknown");
}

TEST(AudioInputsUnreachable, AnswerEmptyAndUnknownWithinTheLimit) {
  testing::TempDir tmp;
  ASSERT_TRUE(write_file(tmp / "client.conf", "autospawn = no\n"));
  testing::ScopedEnv config("PULSE_CLIENTCONFIG", (tmp / "client.conf").string());
  // The client library makes a cookie and a runtime folder of its own on every connect:
  // keep them in the test's folder.
  testing::ScopedEnv cookie("PULSE_COOKIE", (tmp / "cookie").string());
  testing::ScopedEnv home("HOME", tmp.path().string());
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", (tmp / "config").string());
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());
  testing::SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  const std::string servers[] = {"unix:" + (tmp / "no-such-socket").string(),
                                 "tcp:127.0.0.1:" + std::to_string(silent.port())};
  for (const auto& address : servers) {
    SCOPED_TRACE(address);
    testing::ScopedEnv server("PULSE_SERVER", address);
    // Each call gives up after 2 s; the sound layer's own wait would be 5 s.
    const auto within_limit = [](auto call) {
      const auto start = std::chrono::steady_clock::now();
      call();
      return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3500);
    };
    EXPECT_TRUE(within_limit([] { EXPECT_EQ(list_audio_inputs(), std::vector<AudioInput>{}); }));
    EXPECT_TRUE(within_limit([] { EXPECT_EQ(probe_microphone_permission(), "unknown"); }));
  }
}

}  // namespace
}  // namespace tovalmie
