// The bridge against hostile local clients: requests judged on their head alone,
// connections that never speak, WebSocket floods and pages that stop reading.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/bridge_harness.h"
#include "bridge/raw_connection.h"
#include "support/page_commands.h"
#include "util/json.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
using testing::client_frame;
using testing::RawConnection;

constexpr PageAsset kPage[] = {{"/index.html", "<!doctype html><title>page</title>"}};

struct BridgeLimits : ::testing::Test {
  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);
  std::optional<testing::BridgeThread> server;

  void start() { server.emplace(dispatcher, BridgeOptions{.assets = kPage, .playback_folders = {}}); }
  void TearDown() override {
    server.reset();
    EXPECT_TRUE(shutdown_runtime(runtime, std::chrono::seconds(10)));
  }

  std::string host() const { return server->host(); }
  std::string origin() const { return "http://" + server->host(); }
  std::string page_request() const {
    return "GET / HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + server->cookie() + "\r\n\r\n";
  }

  std::unique_ptr<RawConnection> open_socket(int receive_buffer = 0) {
    auto connection = std::make_unique<RawConnection>(server->port(), receive_buffer);
    if (!connection->upgrade(host(), server->cookie(), origin())) return nullptr;
    return connection;
  }

  std::size_t sockets() { return server->on_loop([&] { return bridge_socket_count(server->bridge()); }); }
};

std::string call(std::uint64_t id, std::string_view name) {
  return client_frame(0x81, "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(name) + "\"}");
}

TEST_F(BridgeLimits, RequestsAreJudgedOnTheirHeadBeforeAnyBody) {
  start();
  const std::string host_line = "Host: " + host() + "\r\n";
  const std::string cookie_line = "Cookie: " + server->cookie() + "\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"two Host headers", "GET / HTTP/1.1\r\n" + host_line + host_line + cookie_line + "\r\n", 400},
      {"two Cookie headers", "GET / HTTP/1.1\r\n" + host_line + "Cookie: a=1\r\n" + cookie_line + "\r\n", 400},
      {"two Origin headers on the socket",
       "GET /ws HTTP/1.1\r\n" + host_line + cookie_line + "Origin: http://evil.example\r\nOrigin: " + origin() +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       400},
      {"1 GiB declared, no key, never sent",
       "POST / HTTP/1.1\r\n" + host_line + "Content-Length: 1073741824\r\n\r\n", 403},
      {"1 GiB declared, wrong Host", "POST / HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1073741824\r\n\r\n",
       403},
      {"1 GiB declared with the key", "POST / HTTP/1.1\r\n" + host_line + cookie_line +
                                          "Content-Length: 1073741824\r\n\r\n",
       413},
      {"a body on a GET", "GET / HTTP/1.1\r\n" + host_line + cookie_line + "Content-Length: 5\r\n\r\n", 413},
      {"a chunked body", "POST /ws HTTP/1.1\r\n" + host_line + cookie_line + "Transfer-Encoding: chunked\r\n\r\n",
       413},
      {"the same head without a body", "GET / HTTP/1.1\r\n" + host_line + cookie_line + "\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server->port());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(connection.send(c.request));
    EXPECT_EQ(connection.read_status(1s), c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  }
}

// A sender that keeps the socket full must not get its body read: the refusal comes on
// the declared length, and what got through is what the socket buffers hold.
TEST_F(BridgeLimits, AnAdmittedBodyIsRefusedOnItsDeclaredLengthUnread) {
  start();
  constexpr std::size_t kDeclared = 256u << 20;
  RawConnection connection(server->port());
  ASSERT_TRUE(connection.send("POST / HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + server->cookie() +
                              "\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n"));
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    const std::string chunk(256 * 1024, 'x');
    while (sent < kDeclared && connection.send(chunk)) sent += chunk.size();
  });
  EXPECT_EQ(connection.read_status(10s), 413);
  sender.join();  // the send fails once the bridge has closed the connection
  EXPECT_LT(sent.load(), 32u << 20) << "bytes the bridge took in before refusing";
}

TEST_F(BridgeLimits, SilentConnectionsMakeRoomAndThePageStillLoads) {
  start();
  // More silent connections than may wait at once: the oldest are shut down.
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 70; ++i) silent.push_back(std::make_unique<RawConnection>(server->port()));
  RawConnection page(server->port());
  ASSERT_TRUE(page.send(page_request()));
  EXPECT_EQ(page.read_status(), 200);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(silent[i]->ended_within(5s)) << "connection " << i;
  EXPECT_FALSE(silent[69]->ended_within(200ms)) << "the newest may still speak";
  // The newest of a full set can still be admitted.
  ASSERT_TRUE(silent[69]->send(page_request()));
  EXPECT_EQ(silent[69]->read_status(), 200);
}

TEST_F(BridgeLimits, AConnectionThatSendsNoHeadIsShutDownAfterItsDeadline) {
  start();
  RawConnection silent(server->port());
  RawConnection partial(server->port());
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n"));  // and never the rest
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.ended_within(15s));
  EXPECT_TRUE(partial.ended_within(2s));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 9s) << "the deadline is about 10 s, not sooner";
}

TEST_F(BridgeLimits, AMessageOverTheLimitAcrossFragmentsClosesWith1009) {
  start();
  auto socket = open_socket();
  ASSERT_TRUE(socket);
  const std::string piece(9 * 1024 * 1024, ' ');
  socket->send(client_frame(0x01, piece));
  socket->send(client_frame(0x80, piece));
  auto frame = socket->next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 0x88);
  ASSERT_GE(frame->payload.size(), 2u);
  EXPECT_EQ(frame->payload.substr(0, 2), "\x03\xf1");  // 1009
  EXPECT_TRUE(socket->ended_within(10s));
}

// A binary message is a call whose body is bytes: its envelope line names the call,
// which is answered (no command takes bytes); a message without an envelope is dropped
// and the socket stays usable.
TEST_F(BridgeLimits, ABinaryMessageIsAnsweredAsACallWithABytesBody) {
  int ran = 0;
  const auto body = [&](const CommandArgs&) -> CommandReply {
    ++ran;
    return std::string("null");
  };
  ASSERT_TRUE(register_command(dispatcher, "rename_meeting", body));
  ASSERT_TRUE(register_command(dispatcher, "get_settings", body));
  start();
  auto socket = open_socket();
  ASSERT_TRUE(socket);
  const auto answer = [&](std::string_view payload) {
    socket->send(client_frame(0x82, payload));
    auto frame = socket->next_frame();
    return frame ? frame->payload : std::string("<none>");
  };
  const std::string bytes("\x00\xff\x10", 3);
  EXPECT_EQ(answer(R"({"id":1,"cmd":"rename_meeting","args":{"id":"m1","title":"t"}})" "\n" + bytes),
            R"({"id":1,"err":"invalid args `id` for command `rename_meeting`: command rename_meeting expected a value )"
            R"(for key id but the IPC call used a bytes payload"})");
  EXPECT_EQ(answer(R"({"id":2,"cmd":"get_settings"})"), R"({"id":2,"ok":null})");  // no arguments, no bytes
  EXPECT_EQ(answer(R"({"id":3,"cmd":"nope"})" "\nxyz"), R"({"id":3,"err":"Command nope not found"})");
  EXPECT_EQ(ran, 1);
  socket->send(client_frame(0x82, std::string("\x00\x01 no envelope", 15)));
  EXPECT_EQ(answer(R"({"id":4,"cmd":"get_settings"})"), R"({"id":4,"ok":null})");
}

TEST_F(BridgeLimits, APageThatStopsReadingIsDroppedPastItsBacklog) {
  const std::string big = "\"" + std::string(1024 * 1024, 'a') + "\"";
  ASSERT_TRUE(register_command(dispatcher, "get_settings", [&](const CommandArgs&) -> CommandReply { return big; }));
  start();
  auto socket = open_socket(4096);
  ASSERT_TRUE(socket);
  ASSERT_EQ(sockets(), 1u);
  // 100 replies of 1 MiB that are never read: past the backlog, once it has taken
  // nothing for 10 s, the page is let go.
  std::string calls;
  for (int i = 1; i <= 100; ++i) calls += call(static_cast<std::uint64_t>(i), "get_settings");
  socket->send(calls);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sockets() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sockets(), 0u);
}

TEST_F(BridgeLimits, AReplyOverTheBacklogReachesAPageThatReadsIt) {
  // One reply larger than all a page may leave unread (a long-used library's list).
  const std::string big = "\"" + std::string(80 * 1024 * 1024, 'a') + "\"";
  ASSERT_TRUE(register_command(dispatcher, "list_meetings", [&](const CommandArgs&) -> CommandReply { return big; }));
  ASSERT_TRUE(register_command(dispatcher, "get_settings", [](const CommandArgs&) -> CommandReply { return "{}"; }));
  start();
  auto socket = open_socket(4096);
  ASSERT_TRUE(socket);
  socket->send(call(1, "list_meetings"));
  // A busy page reads nothing for a while (it parses its last reply, say), then reads.
  std::this_thread::sleep_for(2s);
  auto frame = socket->next_frame(60s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 0x81);
  ASSERT_EQ(frame->payload.size(), big.size() + 14);
  EXPECT_EQ(frame->payload.substr(0, 17), "{\"id\":1,\"ok\":\"aaa");
  EXPECT_EQ(frame->payload.substr(frame->payload.size() - 4), "aa\"}");
  EXPECT_EQ(frame->payload.find_first_not_of('a', 14), frame->payload.size() - 2) << "the reply arrives intact";
  // The page goes on calling.
  socket->send(call(2, "get_settings"));
  frame = socket->next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "{\"id\":2,\"ok\":{}}");
  EXPECT_EQ(sockets(), 1u);
}

// A page that pipelines large lists and reads nothing: what it holds stays bounded in
// bytes however many it asked for, and each call is still answered once.
TEST_F(BridgeLimits, APageThatReadsNothingHoldsABoundedNumberOfBytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string big = "\"" + std::string(40 * kMiB, 'a') + "\"";
  ASSERT_TRUE(register_command(dispatcher, "list_meetings", [&](const CommandArgs&) -> CommandReply { return big; }));
  ASSERT_TRUE(register_command(dispatcher, "get_settings", [](const CommandArgs&) -> CommandReply { return "{}"; }));
  start();
  auto socket = open_socket(4096);
  ASSERT_TRUE(socket);
  constexpr int kCalls = 12;
  std::string calls;
  for (int i = 1; i <= kCalls; ++i) calls += call(static_cast<std::uint64_t>(i), "list_meetings");
  socket->send(calls);
  // Every call has answered once nothing runs and nothing waits to be read in.
  BridgeHeld held;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    held = server->on_loop([&] { return bridge_held(server->bridge()); });
    if (held.calls_running == 0 && held.queued_bytes > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  std::printf("%d unread lists of %zu MiB: %zu MiB held\n", kCalls, big.size() / kMiB, held.queued_bytes / kMiB);
  EXPECT_EQ(held.calls_running, 0u);
  EXPECT_LE(held.queued_bytes, 128 * kMiB);

  int sent = 0;
  std::set<int> answered;
  for (int i = 1; i <= kCalls; ++i) {
    auto frame = socket->next_frame(60s);
    ASSERT_TRUE(frame) << i;
    auto reply = parse_json_value(frame->payload);
    ASSERT_TRUE(reply) << i;
    EXPECT_TRUE(answered.insert((*reply)["id"].get<int>()).second) << "answered twice: " << (*reply)["id"];
    if (reply->contains("ok")) {
      ++sent;
      continue;
    }
    EXPECT_EQ((*reply)["err"],
              "The reply to list_meetings was not sent: more than 128 MiB of earlier replies are still waiting for "
              "this page to read them");
  }
  EXPECT_GE(sent, 1);
  EXPECT_LE(sent, 4);
  socket->send(call(kCalls + 1, "get_settings"));
  auto frame = socket->next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "{\"id\":" + std::to_string(kCalls + 1) + ",\"ok\":{}}");
}

TEST_F(BridgeLimits, PipelinedCallsWaitForAFreePlaceInsteadOfAThreadEach) {
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  ASSERT_TRUE(register_command(dispatcher, "list_meetings", [&](const CommandArgs&) -> CommandReply {
    const int now = ++running;
    for (int seen = most_running.load(); now > seen && !most_running.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(5ms);
    --running;
    return std::string("[]");
  }));
  start();
  auto socket = open_socket();
  ASSERT_TRUE(socket);
  constexpr int kCalls = 10000;
  std::thread sender([&] {
    std::string calls;
    for (int i = 1; i <= kCalls; ++i) calls += call(static_cast<std::uint64_t>(i), "list_meetings");
    socket->send(calls);
  });
  int answered = 0;
  while (answered < kCalls) {
    auto frame = socket->next_frame(20s);
    if (!frame) break;
    auto reply = parse_json_value(frame->payload);
    if (reply && reply->contains("ok")) ++answered;
  }
  sender.join();
  EXPECT_EQ(answered, kCalls);
  EXPECT_LE(most_running.load(), 64);
  // For the record: a thread each would take the pool to its limit of 512.
  std::printf("%d calls: at most %d at once, %zu blocking-pool threads at the peak\n", kCalls, most_running.load(),
              blocking_pool_counts(runtime).peak_threads);
  EXPECT_LT(blocking_pool_counts(runtime).peak_threads, 256u);
}

}  // namespace
}  // namespace tovalmie
