// The registered commands driven the way the page drives them: over the bridge's
// WebSocket, with the model download served by a loopback HTTP server.
#include "app/commands.h"

#include <gtest/gtest.h>

#include "bridge/bridge_harness.h"
#include "model_manager/catalog.h"
#include "model_manager/download_fixture.h"
#include "support/app_state.h"
#include "support/test_archive.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CommandsOverBridge : public testing::DownloadTest {
 protected:
  CommandsOverBridge() {
    testing::write_tar_gz(www / "parakeet-v3-int8.tar.gz",
                          {{"parakeet-v3-int8/", testing::TarType::Folder},
                           {"parakeet-v3-int8/encoder.onnx", testing::TarType::File, testing::noise(200'000, 7)},
                           {"parakeet-v3-int8/vocab.txt", testing::TarType::File, "a\nb\n"}});
    context.model_sources.archive_urls = {server->url("ok", "parakeet-v3-int8.tar.gz")};
    context.model_sources.archive_sha256 = sha256_of(www / "parakeet-v3-int8.tar.gz");
    std::filesystem::create_directories(temp / "library");
    context.state = testing::make_app_state(temp / "library");
  }
  ~CommandsOverBridge() override { EXPECT_TRUE(shutdown_runtime(runtime, std::chrono::seconds(10))); }

  // Registers the commands on the bridge's loop and connects `client` as the page.
  void serve_commands(testing::BridgeThread& server_thread, testing::SocketClient& client) {
    context.shell = bridge_shell(server_thread.bridge());
    ASSERT_TRUE(server_thread.on_loop([&] { return register_commands(dispatcher, context); }));
    const std::string host = server_thread.host();
    ASSERT_EQ(client.connect("ws://" + host + "/ws", "http://" + host, server_thread.cookie()), "");
  }

  // The reply frame to call `id`; event frames met on the way are kept in `events`.
  json reply_to(testing::SocketClient& client, int id) {
    for (int frames = 0; frames < 1000; ++frames) {
      auto frame = client.next(std::chrono::seconds(20));
      if (!frame) break;
      json value = json::parse(*frame);
      if (value.contains("event")) {
        events.push_back(value);
        continue;
      }
      if (value["id"] == id) return value;
    }
    ADD_FAILURE() << "no reply to call " << id;
    return {};
  }

  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);
  CommandContext context;
  std::vector<json> events;
};

TEST_F(CommandsOverBridge, ListDownloadAndListAgain) {
  testing::BridgeThread server_thread(dispatcher, BridgeOptions{.assets = {}, .playback_folders = {}});
  testing::SocketClient client;
  ASSERT_NO_FATAL_FAILURE(serve_commands(server_thread, client));

  client.send(R"({"id":1,"cmd":"list_models","args":{}})");
  json listed = reply_to(client, 1)["ok"];
  ASSERT_TRUE(listed.is_array()) << listed;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], kMediumModelId);
  EXPECT_EQ(listed[0]["downloaded"], false);

  client.send(R"({"id":2,"cmd":"download_model","args":{"id":"parakeet-tdt-0.6b-v3"}})");
  EXPECT_EQ(reply_to(client, 2), (json{{"id", 2}, {"ok", nullptr}}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["event"], "model-download-progress");
  // The completion is announced before the reply, and is the last event.
  EXPECT_EQ(events.back(), (json{{"event", "model-download-complete"}, {"payload", kMediumModelId}}));
  EXPECT_EQ(content_of(models / "parakeet-v3-int8" / "vocab.txt"), "a\nb\n");

  client.send(R"({"id":3,"cmd":"list_models"})");
  EXPECT_EQ(reply_to(client, 3)["ok"][0]["downloaded"], true);

  client.send(R"({"id":4,"cmd":"cancel_model_download","args":{"id":"parakeet-tdt-0.6b-v3"}})");
  EXPECT_EQ(reply_to(client, 4), (json{{"id", 4}, {"ok", false}}));

  client.send(R"({"id":5,"cmd":"download_model","args":{}})");
  EXPECT_EQ(reply_to(client, 5)["err"],
            "invalid args `id` for command `download_model`: command download_model missing required key id");

  client.send(R"({"id":6,"cmd":"list_meetings"})");
  EXPECT_EQ(reply_to(client, 6), (json{{"id", 6}, {"ok", json::array()}}));

  // A worker command's failure comes back as the page shows it.
  client.send(R"({"id":7,"cmd":"stop_meeting_recording"})");
  EXPECT_EQ(reply_to(client, 7)["err"], "No meeting is currently recording");
}

// A download that fails answers the page with its cause and logs it; a cancelled one
// is no failure to log.
TEST_F(CommandsOverBridge, AFailedDownloadIsLoggedWithItsCause) {
  context.model_sources.archive_urls = {server->url("ok", "missing.tar.gz")};
  testing::BridgeThread server_thread(dispatcher, BridgeOptions{.assets = {}, .playback_folders = {}});
  testing::SocketClient client;
  ASSERT_NO_FATAL_FAILURE(serve_commands(server_thread, client));

  client.send(R"({"id":1,"cmd":"download_model","args":{"id":"parakeet-tdt-0.6b-v3"}})");
  const json failed = reply_to(client, 1);
  ASSERT_TRUE(failed.contains("err")) << failed;
  const std::string cause = failed["err"];
  EXPECT_NE(cause.find("404"), std::string::npos) << cause;
  EXPECT_NE(log_text().find("[ERROR][tovalmie::model_manager] Model download failed for parakeet-tdt-0.6b-v3: " + cause),
            std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace tovalmie
