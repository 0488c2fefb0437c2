// The bridge over real connections: who gets in, what the page is served, and commands
// and events over the WebSocket.
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <mutex>
#include <numeric>

#include "bridge/bridge_harness.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "support/page_commands.h"
#include "util/json.h"

namespace tovalmie {
namespace {

using nlohmann::json;
using testing::BridgeThread;
using testing::http_request;
using testing::SocketClient;

// The whole page table for every test here: one file per content type that
// ServesThePageUnderItsPolicy checks. That test also compares these bodies literally, so a change
// here has to be repeated there.
constexpr PageAsset kPage[] = {
    {"/index.html", "<!doctype html><title>page</title>"},
    {"/assets/app.js", "export {};"},
    {"/fonts/a.woff2", "wOF2"},
};

// Each test gets its own runtime, dispatcher and bridge. Member order matters: the dispatcher is
// built from the runtime, and the server, built on the dispatcher, is declared last so that it
// would also be destroyed first.
struct BridgeTest : ::testing::Test {
  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);
  // Empty until start() or a direct emplace, so a test can register commands or choose other
  // options first. The helpers below dereference it, so they may only be called after that.
  std::optional<BridgeThread> server;

  void start(std::string door_text = {}) {
    server.emplace(dispatcher,
                   BridgeOptions{.assets = kPage, .playback_folders = {}, .door_text = std::move(door_text)});
  }
  void TearDown() override {
    // The bridge goes before the runtime is shut down, since its dispatcher was made from that
    // runtime. Locals of a test body are already destroyed when this runs, while the server is
    // still up.
    server.reset();
    EXPECT_TRUE(shutdown_runtime(runtime, std::chrono::seconds(10)));
  }

  // Ends in CRLF, as does cookie_line(), so header lines can be joined by plain concatenation into
  // one request head.
  std::string host_line() const { return "Host: " + server->host() + "\r\n"; }
  std::string cookie_line() const { return "Cookie: " + server->cookie() + "\r\n"; }
  std::string socket_url() const { return "ws://" + server->host() + "/ws"; }
  std::string origin() const { return "http://" + server->host(); }
};

TEST_F(BridgeTest, TheTokenOpensTheDoorOnce) {
  start();
  const std::string token = bridge_token(server->bridge());
  // Together with the next check this pins the token to 64 lower-case hex digits, which is why it
  // can go into a query or a cookie without escaping.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(http_request(server->port(), "/", host_line()).status, 403);
  EXPECT_EQ(http_request(server->port(), "/?token=", host_line()).status, 403);
  std::string wrong = token;
  // Picks a digit that is sure to differ from the one there: 'a' becomes 'b', anything else
  // becomes 'a'. The result keeps its length and is still hex, so only comparing the value can
  // refuse it.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  EXPECT_EQ(http_request(server->port(), "/?token=" + wrong, host_line()).status, 403);
  // The right token with one more digit, 65 in all: a comparison that stopped at the token's
  // length would let it in.
  EXPECT_EQ(http_request(server->port(), "/?token=" + token + "0", host_line()).status, 403);

  // The right token is traded for the cookie, and the redirect leads to the bare address, so the
  // token does not stay in the page's URL.
  auto opened = http_request(server->port(), "/?token=" + token, host_line());
  EXPECT_EQ(opened.status, 303);
  EXPECT_EQ(opened.header("location"), origin() + "/");
  EXPECT_EQ(opened.header("set-cookie"), server->cookie() + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(bridge_open_url(server->bridge()), origin() + "/?token=" + token);
}

TEST_F(BridgeTest, TheAddressWithoutTheKeySaysWhereTheKeyIs) {
  const std::string door = "Open the address in the bridge file.\n";
  start(door);
  const std::string token = bridge_token(server->bridge());
  std::string wrong = token;
  wrong[3] = wrong[3] == 'a' ? 'b' : 'a';
  // One refused request per row. All of them expect 403; what differs is whether the door text
  // comes with it.
  struct Case {
    const char* what;
    std::string target;
    std::string head;
    std::string method;
    std::string body;  // of the 403
  };
  const std::string port = std::to_string(server->port());
  // The door text is for a GET of "/" under the right Host only, whatever was wrong with the token
  // or cookie. HEAD takes the same route but, as HTTP requires, carries no body.
  const Case cases[] = {
      {"the printed address", "/", host_line(), "GET", door},
      {"a wrong token", "/?token=" + wrong, host_line(), "GET", door},
      {"an empty token", "/?token=", host_line(), "GET", door},
      {"a stale cookie", "/", host_line() + "Cookie: tovalmie_" + port + "=00\r\n", "GET", door},
      {"HEAD", "/", host_line(), "HEAD", ""},
      // Everything else is refused as before, without a word.
      {"a page file", "/index.html", host_line(), "GET", ""},
      {"the socket", "/ws", host_line(), "GET", ""},
      {"audio", "/asset/%2Fetc%2Fpasswd", host_line(), "GET", ""},
      {"another host", "/", "Host: localhost:" + port + "\r\n", "GET", ""},
      {"a body", "/", host_line() + "Content-Length: 3\r\n", "POST", ""},
  };
  for (const Case& c : cases) {
    const auto answer = http_request(server->port(), c.target, c.head, c.method);
    EXPECT_EQ(answer.status, 403) << c.what;
    EXPECT_EQ(answer.body, c.body) << c.what;
    // Holds for every row: a refusal must not give away the token it was waiting for.
    EXPECT_EQ(answer.body.find(token), std::string::npos) << c.what;
    // These headers are checked only where there is text to describe. The empty set-cookie shows
    // that a refusal hands out no cookie.
    if (!c.body.empty()) {
      EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << c.what;
      EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << c.what;
      EXPECT_EQ(answer.header("set-cookie"), "") << c.what;
    }
  }
  // The right token still opens the door.
  EXPECT_EQ(http_request(server->port(), "/?token=" + token, host_line()).status, 303);
}

// With the default empty door text the status stays 403 and only the explanation is gone.
TEST_F(BridgeTest, ABridgeWithoutDoorTextRefusesTheAddressInSilence) {
  start();
  const auto answer = http_request(server->port(), "/", host_line());
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, "");
}

TEST_F(BridgeTest, EveryOtherRequestNeedsTheCookieAndTheRightHost) {
  start();
  const std::string port = std::to_string(server->port());
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  // The cookie's name carries the port because browsers share cookies between all ports of a host.
  // The row for another bridge therefore sends the right token under the name for port 1 and is
  // refused for the name alone.
  const Case cases[] = {
      {"cookie and host", host_line() + cookie_line(), 200},
      {"no cookie", host_line(), 403},
      {"another bridge's cookie", host_line() + "Cookie: tovalmie_1=" + bridge_token(server->bridge()) + "\r\n", 403},
      {"a wrong cookie value", host_line() + "Cookie: tovalmie_" + port + "=00\r\n", 403},
      {"cookie among others", host_line() + "Cookie: a=1; " + server->cookie() + "; b=2\r\n", 200},
      {"a name that resolves here", "Host: evil.example:" + port + "\r\n" + cookie_line(), 403},
      {"localhost", "Host: localhost:" + port + "\r\n" + cookie_line(), 403},
      {"no port", "Host: 127.0.0.1\r\n" + cookie_line(), 403},
      {"no host", cookie_line(), 400},  // refused by the HTTP layer itself
  };
  for (const Case& c : cases) {
    // Both kinds of path are tried with each head. "cookie and host" expects 200 for the page file
    // but 403 for the audio path, while "no host" expects 400 for both.
    for (const char* path : {"/index.html", "/asset/%2Fetc%2Fpasswd"}) {
      // /etc/passwd is outside every playback folder: refused even when let in.
      const int expected = c.status == 200 && std::string_view(path).starts_with("/asset") ? 403 : c.status;
      EXPECT_EQ(http_request(server->port(), path, c.head).status, expected) << c.what << " " << path;
    }
  }
  // The token door checks the host too.
  EXPECT_EQ(http_request(server->port(), "/?token=" + bridge_token(server->bridge()), "Host: localhost:" + port + "\r\n")
                .status,
            403);
}

TEST_F(BridgeTest, ServesThePageUnderItsPolicy) {
  start();
  const std::string head = host_line() + cookie_line();
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  // The last row is a path that only the page itself understands: it gets index.html, so reloading
  // such an address still loads the page.
  const Case cases[] = {
      {"/", "<!doctype html><title>page</title>", "text/html; charset=utf-8"},
      {"/index.html", "<!doctype html><title>page</title>", "text/html; charset=utf-8"},
      {"/assets/app.js", "export {};", "text/javascript; charset=utf-8"},
      {"/fonts/a.woff2", "wOF2", "font/woff2"},
      {"/meetings/42", "<!doctype html><title>page</title>", "text/html; charset=utf-8"},  // not in the table
  };
  for (const Case& c : cases) {
    auto response = http_request(server->port(), c.path, head);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    EXPECT_EQ(response.header("content-type"), c.type) << c.path;
    // Compared as one exact string. It includes the host and port of this bridge, so the policy
    // cannot be a fixed text.
    EXPECT_EQ(response.header("content-security-policy"),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
              "img-src 'self'; media-src 'self'; connect-src ws://" +
                  server->host())
        << c.path;
  }
  // The path exists and the head is the one accepted above, so only the method can be the reason.
  // Without the cookie a POST gets 403 instead, as the door text test shows.
  EXPECT_EQ(http_request(server->port(), "/index.html", head, "POST").status, 405);
}

TEST_F(BridgeTest, TheSocketNeedsCookieAndOwnOrigin) {
  start();
  struct Case {
    const char* what;
    std::string origin;
    std::string cookie;
    bool accepted;
  };
  // Each refused row differs from the accepted first row in one value, so a failure points at the
  // check that is missing.
  const Case cases[] = {
      {"own origin and cookie", origin(), server->cookie(), true},
      {"a foreign origin", "http://evil.example", server->cookie(), false},
      {"localhost origin", "http://localhost:" + std::to_string(server->port()), server->cookie(), false},
      {"no origin", "", server->cookie(), false},
      {"no cookie", origin(), "", false},
  };
  for (const Case& c : cases) {
    SocketClient client;
    // connect() returns the error text, and an empty string means the socket is open. A fresh
    // client per row keeps one result from affecting the next.
    const std::string error = client.connect(socket_url(), c.origin, c.cookie);
    EXPECT_EQ(error.empty(), c.accepted) << c.what << ": " << error;
  }
}

// The desktop window's page lives on its own scheme: it presents the key in the query,
// and only for the socket (from its own origin) and for meeting audio.
TEST_F(BridgeTest, TheDesktopPageGetsInWithTheKeyFromItsOwnOrigin) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "meetings");
  ASSERT_TRUE(write_file(tmp / "meetings" / "a.wav", "RIFF0000WAVE"));
  // Emplaced directly because start() sets neither a playback folder nor the desktop page's
  // origin.
  server.emplace(dispatcher, BridgeOptions{.assets = kPage,
                                           .playback_folders = {tmp / "meetings"},
                                           .app_origin = "tovalmie://app"});
  const std::string key = bridge_token(server->bridge());
  const std::string wrong(key.size(), '0');
  struct SocketCase {
    const char* what;
    std::string query;
    std::string origin;
    std::string cookie;
    bool accepted;
  };
  // Key and origin count only as a pair: the right key is refused from any other origin listed,
  // even the bridge's own, which has to come with the cookie instead.
  const SocketCase sockets[] = {
      {"key from the page's origin", "?key=" + key, "tovalmie://app", "", true},
      {"a wrong key", "?key=" + wrong, "tovalmie://app", "", false},
      {"a shortened key", "?key=" + key.substr(1), "tovalmie://app", "", false},
      {"no key", "", "tovalmie://app", "", false},
      {"key from a web origin", "?key=" + key, "http://evil.example", "", false},
      {"key from the bridge's own origin", "?key=" + key, origin(), "", false},
      {"another host on the scheme", "?key=" + key, "tovalmie://evil", "", false},
      {"the browser's way still works", "", origin(), server->cookie(), true},
  };
  for (const SocketCase& c : sockets) {
    SocketClient client;
    const std::string error = client.connect(socket_url() + c.query, c.origin, c.cookie);
    EXPECT_EQ(error.empty(), c.accepted) << c.what << ": " << error;
  }

  // With no reserved characters allowed, the slashes are escaped too: /tmp/x/a.wav becomes
  // %2Ftmp%2Fx%2Fa.wav, so the whole file path is a single segment after /asset/. g_autofree
  // releases the string at the end of the test.
  g_autofree char* escaped = g_uri_escape_string((tmp / "meetings" / "a.wav").c_str(), nullptr, FALSE);
  const std::string audio = "/asset/" + std::string(escaped);
  struct HttpCase {
    const char* what;
    std::string target;
    int status;
  };
  // None of these requests sends a cookie, so the 200 in the first row is owed to the key alone.
  const HttpCase requests[] = {
      {"audio with the key", audio + "?key=" + key, 200},
      {"audio with a wrong key", audio + "?key=" + wrong, 403},
      {"audio without key or cookie", audio, 403},
      {"the key opens no page file", "/index.html?key=" + key, 403},
  };
  for (const HttpCase& c : requests)
    EXPECT_EQ(http_request(server->port(), c.target, host_line()).status, c.status) << c.what;
  EXPECT_EQ(http_request(server->port(), audio + "?key=" + key, "Host: localhost:" + std::to_string(server->port()) + "\r\n").status, 403)
      << "the Host check comes first";
}

// Without a desktop page the key opens nothing.
TEST_F(BridgeTest, ABrowserOnlyBridgeIgnoresTheKey) {
  start();
  const std::string key = bridge_token(server->bridge());
  // Two attempts with the right key, one from the desktop origin and one from the bridge's own.
  // Both must return an error text, since no app_origin was set and the key does not stand in for
  // the cookie.
  SocketClient client;
  EXPECT_FALSE(client.connect(socket_url() + "?key=" + key, "tovalmie://app", "").empty());
  SocketClient own;
  EXPECT_FALSE(own.connect(socket_url() + "?key=" + key, origin(), "").empty());
}

TEST_F(BridgeTest, CommandsAreAnsweredAndEventsArriveInOrder) {
  // Captured by reference while still empty, because the real shell exists only once the bridge
  // runs. It is filled in after start() and before the first client connects, so no command can
  // run with the empty one.
  Shell shell;
  ASSERT_TRUE(register_command(dispatcher, "rename_meeting", [&](const CommandArgs& args) -> CommandReply {
    // The event is handed over before the reply, so it must reach the page first.
    shell.emit("meeting-state-changed", to_json(json{{"title", args.text("title")}}));
    return to_json(json{{"id", args.text("id")}, {"title", args.text("title")}});
  }));
  ASSERT_TRUE(register_command(dispatcher, "list_meetings", [](const CommandArgs&) -> CommandReply {
    return std::unexpected("Meeting library is unavailable: \"x\"");
  }));
  start();
  shell = bridge_shell(server->bridge());

  SocketClient client;
  ASSERT_EQ(client.connect(socket_url(), origin(), server->cookie()), "");
  // The answer repeats the call's id, which is how the page matches answers to calls.
  client.send(R"({"id":1,"cmd":"nope","args":{}})");
  EXPECT_EQ(client.next(), R"({"id":1,"err":"Command nope not found"})");

  // The quotes in the title must survive parsing and be escaped again in both the event and the
  // reply.
  client.send(R"({"id":2,"cmd":"rename_meeting","args":{"id":"m1","title":"Q3 \"plan\""}})");
  EXPECT_EQ(client.next(), R"({"event":"meeting-state-changed","payload":{"title":"Q3 \"plan\""}})");
  EXPECT_EQ(client.next(), R"({"id":2,"ok":{"id":"m1","title":"Q3 \"plan\""}})");

  // The body reads title first, and this call has none, yet the answer names id and no event
  // precedes it: arguments are checked before the body runs.
  client.send(R"({"id":3,"cmd":"rename_meeting","args":{"id":null}})");
  EXPECT_EQ(client.next(),
            R"({"id":3,"err":"invalid args `id` for command `rename_meeting`: invalid type: null, expected a string"})");

  client.send(R"({"id":4,"cmd":"list_meetings"})");  // a worker command, no args at all
  EXPECT_EQ(client.next(), R"({"id":4,"err":"Meeting library is unavailable: \"x\""})");

  // Frames that are not commands get no answer, and the socket stays usable.
  client.send("not json");
  // Without an id, or with a negative one, there is nothing to address an answer to. Call 5 proves
  // the silence: its answer is the very next frame.
  client.send(R"({"cmd":"nope"})");
  client.send(R"({"id":-1,"cmd":"nope"})");
  client.send(R"({"id":5,"cmd":"nope"})");
  EXPECT_EQ(client.next(), R"({"id":5,"err":"Command nope not found"})");

  // An event from another thread reaches every page; a missing payload is null.
  SocketClient second;
  ASSERT_EQ(second.connect(socket_url(), origin(), server->cookie()), "");
  // Joined at once, so the emit has returned before either client is read.
  std::thread([&] { ASSERT_TRUE(shell.emit("model-download-complete", "")); }).join();
  EXPECT_EQ(client.next(), R"({"event":"model-download-complete","payload":null})");
  EXPECT_EQ(second.next(), R"({"event":"model-download-complete","payload":null})");
  // Counted on the bridge's own thread, where its sockets are handled, rather than from the test
  // thread.
  EXPECT_EQ(server->on_loop([&] { return bridge_socket_count(server->bridge()); }), 2u);
}

// A page string can hold a UTF-16 surrogate without its partner; such a message is still
// a command, its caller is answered, and the surrogate reads as U+FFFD.
TEST_F(BridgeTest, ALoneSurrogateInACommandReadsAsTheReplacementCharacter) {
  ASSERT_TRUE(register_command(dispatcher, "rename_meeting", [&](const CommandArgs& args) -> CommandReply {
    return to_json(json{{"id", args.text("id")}, {"title", args.text("title")}});
  }));
  start();
  SocketClient client;
  ASSERT_EQ(client.connect(socket_url(), origin(), server->cookie()), "");
  // U+FFFD encoded in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* args;
    std::string id, title;
  } cases[] = {
      {R"({"id":"m\ud800","title":"x"})", "m" + fffd, "x"},
      {R"({"id":"m","title":"\udc00A"})", "m", fffd + "A"},
      {R"({"id":"\ud800\ud800","title":"\ud800\u0041"})", fffd + fffd, fffd + "A"},
      {R"({"id":"pair","title":"\ud83d\ude00"})", "pair", "\xF0\x9F\x98\x80"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Doubled braces are literal ones for fmt. The arguments are pasted in as text because
    // building them with the json type would not keep the escapes as written.
    client.send(fmt::format(R"({{"id":{},"cmd":"rename_meeting","args":{}}})", ++id, c.args));
    EXPECT_EQ(client.next(), to_json(json{{"id", id}, {"ok", json{{"id", c.id}, {"title", c.title}}}}));
  }
}

// A call whose id reads is answered once with the cause, whatever else in it does not
// read; the body of the command never runs.
TEST_F(BridgeTest, EveryCallWithAReadableIdIsAnsweredOnce) {
  // Atomic because a command body may run on a thread other than the test's.
  std::atomic<int> ran = 0;
  ASSERT_TRUE(register_command(dispatcher, "rename_meeting", [&](const CommandArgs&) -> CommandReply {
    ++ran;
    return "null";
  }));
  start();
  SocketClient client;
  ASSERT_EQ(client.connect(socket_url(), origin(), server->cookie()), "");
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The columns follow from the text. In call 1 the first bracket is at column 45, so column 170
  // is the 126th; with the two objects around it that makes 128 open levels. In call 2 column 49
  // is the last digit of 1e400, which is too large for a double. Call 3 has the bad number before
  // cmd, so its message cannot name the command.
  const struct {
    std::string call;
    std::string err;
  } cases[] = {
      {R"({"id":1,"cmd":"rename_meeting","args":{"id":)" + deep + "}}",
       "Command rename_meeting could not be read: recursion limit exceeded at line 1 column 170"},
      {R"({"id":2,"cmd":"rename_meeting","args":{"id":1e400}})",
       "Command rename_meeting could not be read: number out of range at line 1 column 49"},
      {R"({"id":3,"args":{"id":-1e400},"cmd":"rename_meeting"})",
       "The call could not be read: number out of range at line 1 column 27"},
      {R"({"id":4,"cmd":7,"args":{}})", "The call names no command: its cmd is of type number, not a string"},
      {R"({"id":5,"cmd":null})", "The call names no command: its cmd is of type null, not a string"},
      {R"({"id":6,"args":{}})", "The call names no command: it has no cmd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    client.send(c.call);
    // If no frame comes, the empty object stands in, so the row fails on a missing err instead of
    // throwing from the parser.
    const auto reply = json::parse(client.next().value_or("{}"));
    EXPECT_EQ(reply.value("err", ""), c.err);
  }
  // Nothing more comes for them: the next call's answer is the next frame.
  client.send(R"({"id":7,"cmd":"nope"})");
  EXPECT_EQ(client.next(), R"({"id":7,"err":"Command nope not found"})");
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(BridgeTest, RunOnMainRunsOnTheBridgeThreadInOrder) {
  start();
  Shell shell = bridge_shell(server->bridge());
  const auto loop_thread = server->on_loop([] { return std::this_thread::get_id(); });
  std::mutex mutex;
  std::vector<int> seen;
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    // The index is captured by value, as each callback runs later than its loop step. The rest is
    // by reference and must outlive the last callback, which is what the wait below is for.
    shell.run_on_main([&, i] {
      EXPECT_EQ(std::this_thread::get_id(), loop_thread);
      std::lock_guard lock(mutex);
      seen.push_back(i);
      // Signalling at 99 relies on the order under test: a callback still queued behind it would
      // be missing from seen.
      if (i == 99) done.set_value();
    });
  }
  // Bounded, so a lost callback fails the test instead of hanging it. Once it is ready nothing
  // writes to seen any more, and it can be read without the lock.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<int> expected(100);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
}

TEST_F(BridgeTest, AStoppedBridgeDropsEventsAndClosesSockets) {
  start();
  Shell shell = bridge_shell(server->bridge());
  SocketClient client;
  ASSERT_EQ(client.connect(socket_url(), origin(), server->cookie()), "");
  // Stopped on the bridge's own thread while the client is still connected.
  server->on_loop([&] { stop_bridge(server->bridge()); });
  EXPECT_TRUE(shell.emit("settings-changed", "{}"));  // accepted, never delivered
  // A short wait is enough to see that nothing arrives. The check after it tells a closed socket
  // from one that is merely quiet.
  EXPECT_EQ(client.next(std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_TRUE(client.closed());
}

}  // namespace
}  // namespace tovalmie
