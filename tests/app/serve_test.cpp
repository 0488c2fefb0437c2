// `tovalmie --serve` as a user runs it: on a fresh HOME, driven through the bridge.
#include "app/serve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app/startup.h"
#include "app/update_checker.h"
#include "bridge/bridge_harness.h"
#include "bridge/raw_connection.h"
#include "core/state.h"
#include "meeting/folders.h"
#include "meeting/library.h"
#include "meeting/library_edits.h"
#include "meeting/text_files.h"
#include "support/meeting_rows.h"
#include "support/child_process.h"
#include "support/file_limits.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/version.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = TOVALMIE_BINARY_DIR "/tovalmie";

struct ServeTest : ::testing::Test {
  testing::TempDir tmp;
  fs::path bridge_file = tmp / "run" / "bridge.json";

  // A fresh HOME, except for an update check made just now, so that the program asks no
  // outside server.
  void make_home() const {
    const fs::path data = tmp / "home" / ".local/share/tovalmie";
    fs::create_directories(data);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    ASSERT_TRUE(write_file(data / std::string(kUpdateCacheFileName),
                           update_cache_text(UpdateCache{.latest_version = std::string(kAppVersion), .description = std::nullopt,
                                                         .last_checked = now})));
  }

  std::vector<testing::EnvChange> fresh_home() const {
    // The runtime folder too: GLib's settings back end keeps files there.
    std::filesystem::create_directories(tmp / "runtime");
    return {{"HOME", (tmp / "home").string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_STATE_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_CACHE_HOME", std::nullopt},
            {"XDG_RUNTIME_DIR", (tmp / "runtime").string()},
            {std::string(kBridgeFileVariable), bridge_file.string()}};
  }

  // The bridge file once the program has written it.
  std::optional<nlohmann::json> wait_for_bridge_file(testing::ChildProcess& program) {
    return wait_for_bridge_file_at(program, bridge_file);
  }
  static std::optional<nlohmann::json> wait_for_bridge_file_at(testing::ChildProcess& program, const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline && program.running()) {
      if (auto text = read_file(file)) {
        if (auto value = parse_json_value(*text)) return *value;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Where the bridge file says the program serves, and the cookie its key makes.
  struct Served {
    std::uint16_t port;
    std::string host;
    std::string cookie;
  };
  static Served served_at(const nlohmann::json& bridge) {
    const auto port = bridge["port"].get<std::uint16_t>();
    return {port, "127.0.0.1:" + std::to_string(port),
            "tovalmie_" + std::to_string(port) + "=" + bridge["token"].get<std::string>()};
  }
  // Opens the page's socket with the key; "" on success.
  static std::string connect_socket(testing::SocketClient& client, const Served& served) {
    return client.connect("ws://" + served.host + "/ws", "http://" + served.host, served.cookie);
  }
};

TEST_F(ServeTest, ServesOnAFreshHomeAndCleansUpOnSigterm) {
  make_home();
  fs::create_directories(tmp / "run");
  testing::ChildProcess program({kProgram, "--serve"}, fresh_home(), tmp / "out.txt");
  ASSERT_TRUE(program.started());
  auto bridge = wait_for_bridge_file(program);
  ASSERT_TRUE(bridge) << program.output();

  struct stat info {};
  ASSERT_EQ(::stat(bridge_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto port = (*bridge)["port"].get<std::uint16_t>();
  const auto token = (*bridge)["token"].get<std::string>();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ((*bridge)["url"], "http://" + host + "/?token=" + token);

  // The key opens the door; nothing else does. The printed address, which lacks the key,
  // says where to find it.
  const auto refused = testing::http_request(port, "/", "Host: " + host + "\r\n");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kServeDoorText);
  EXPECT_EQ(refused.body.find(token), std::string::npos);
  const auto opened = testing::http_request(port, "/?token=" + token, "Host: " + host + "\r\n");
  EXPECT_EQ(opened.status, 303);
  const std::string cookie = "tovalmie_" + std::to_string(port) + "=" + token;
  const auto page = testing::http_request(port, "/", "Host: " + host + "\r\nCookie: " + cookie + "\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Tovalmie</title>"), std::string::npos);

  testing::SocketClient client;
  ASSERT_EQ(client.connect("ws://" + host + "/ws", "http://" + host, cookie), "");
  client.send(R"({"id":1,"cmd":"nope","args":{}})");
  EXPECT_EQ(client.next(), R"({"id":1,"err":"Command nope not found"})");
  client.send(R"({"id":2,"cmd":"list_models","args":{}})");
  auto listed = parse_json_value(client.next().value_or(""));
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["ok"].size(), 2u) << *listed;
  EXPECT_EQ((*listed)["ok"][0]["downloaded"], false);
  EXPECT_EQ((*listed)["ok"][1]["downloaded"], false);
  // The library was made on the fresh HOME and is empty.
  client.send(R"({"id":3,"cmd":"list_meetings","args":{}})");
  EXPECT_EQ(client.next(), R"({"id":3,"ok":[]})");
  EXPECT_TRUE(fs::exists(tmp / "home" / ".local" / "share" / "tovalmie" / "meetings.sqlite3"));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(15s), 0) << program.output();
  EXPECT_FALSE(fs::exists(bridge_file));
  const std::string output = program.output();
  EXPECT_NE(output.find("Serving the page at http://" + host + "/"), std::string::npos) << output;
  EXPECT_EQ(output.find(token), std::string::npos) << "the key reached the output";
  const auto log = read_file(tmp / "home" / ".local" / "state" / "tovalmie" / "tovalmie.log");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->find(token), std::string::npos) << "the key reached the log";
}

TEST_F(ServeTest, ExportsAStoredMeetingOverTheSocket) {
  make_home();
  fs::create_directories(tmp / "run");
  fs::create_directories(tmp / "exports");
  {
    auto opened = open_meeting_library(tmp / "home" / ".local/share/tovalmie");
    ASSERT_TRUE(opened && !opened->library_error);
    testing::insert_meeting(opened->db, testing::sample_meeting("m1"));
    testing::insert_segment(opened->db, "m1", {1.0, 2.5, " Grüße ", std::string("Zoë")});
  }
  testing::ChildProcess program({kProgram, "--serve"}, fresh_home(), tmp / "out.txt");
  ASSERT_TRUE(program.started());
  auto bridge = wait_for_bridge_file(program);
  ASSERT_TRUE(bridge) << program.output();
  testing::SocketClient client;
  ASSERT_EQ(connect_socket(client, served_at(*bridge)), "");
  const fs::path destination = tmp / "exports" / "meeting.srt";
  nlohmann::json message = {{"id", 1},
                            {"cmd", "export_meeting"},
                            {"args", {{"id", "m1"}, {"format", "srt"}, {"destination", destination.string()}}}};
  client.send(message.dump());
  EXPECT_EQ(client.next(), R"({"id":1,"ok":null})");
  EXPECT_EQ(read_file(destination), "1\n00:00:01,000 --> 00:00:02,500\nZoë: Grüße\n\n");

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(15s), 0) << program.output();
}

// 70 open connections against a limit of 64 descriptors: with a hard limit of 64 the
// program runs out and must accept again once they close; with a higher hard limit it
// raises its own limit at start and never runs out.
TEST_F(ServeTest, KeepsAcceptingAfterRunningOutOfDescriptors) {
  make_home();
  fs::create_directories(tmp / "run");
  const struct {
    const char* limit;
    bool runs_out;
  } cases[] = {{"--nofile=64:64", true}, {"--nofile=64:4096", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    testing::ChildProcess program({"prlimit", c.limit, kProgram, "--serve"}, fresh_home(), tmp / "out.txt");
    ASSERT_TRUE(program.started());
    auto bridge = wait_for_bridge_file(program);
    ASSERT_TRUE(bridge) << program.output();
    const Served served = served_at(*bridge);
    {
      std::vector<std::unique_ptr<testing::RawConnection>> flood;
      for (int i = 0; i < 70; ++i) flood.push_back(std::make_unique<testing::RawConnection>(served.port));
      std::this_thread::sleep_for(500ms);
    }
    const auto page =
        testing::http_request(served.port, "/", "Host: " + served.host + "\r\nCookie: " + served.cookie + "\r\n");
    EXPECT_EQ(page.status, 200);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(15s), 0) << program.output();
    const bool ran_out = program.output().find("The bridge could not accept a connection") != std::string::npos;
    EXPECT_EQ(ran_out, c.runs_out) << program.output();
    fs::remove(bridge_file);
  }
}

// The page keeps its origin, and the browser what it stores for it, from one launch to
// the next while the port is free; a taken port moves it, and the new one is kept.
TEST_F(ServeTest, ServesAtTheLastPortWhileItIsFree) {
  make_home();
  fs::create_directories(tmp / "run");
  int launch = 0;
  const auto serve_once = [&]() -> std::uint16_t {
    testing::ChildProcess program({kProgram, "--serve"}, fresh_home(), tmp / ("out" + std::to_string(++launch) + ".txt"));
    auto bridge = wait_for_bridge_file(program);
    EXPECT_TRUE(bridge) << program.output();
    if (!bridge) return 0;
    // A page that was connected leaves the port with closed connections behind.
    testing::SocketClient client;
    EXPECT_EQ(connect_socket(client, served_at(*bridge)), "");
    client.send(R"({"id":1,"cmd":"get_settings","args":{}})");
    EXPECT_TRUE(client.next());
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(15s), 0) << program.output();
    return served_at(*bridge).port;
  };
  const fs::path port_file = tmp / "home" / ".local/state/tovalmie/serve-port";

  const std::uint16_t first = serve_once();
  ASSERT_NE(first, 0);
  EXPECT_EQ(read_file(port_file).value_or(""), std::to_string(first) + "\n");
  EXPECT_EQ(serve_once(), first);

  // Someone else listens there now.
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(first);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(blocker, 1), 0);
  const std::uint16_t moved = serve_once();
  ::close(blocker);
  EXPECT_NE(moved, first);
  EXPECT_NE(moved, 0);
  EXPECT_EQ(read_file(port_file).value_or(""), std::to_string(moved) + "\n");
  EXPECT_EQ(serve_once(), moved);

  // A file that holds no port is no port.
  ASSERT_TRUE(write_file(port_file, "not a port"));
  EXPECT_NE(serve_once(), 0);
  EXPECT_NE(read_file(port_file).value_or("not a port"), "not a port");
}

// A browser tab left open on a stopped program keeps its end of the connections the
// program closed first; a launch on a port the system picked leaves them behind too. The
// next launch serves at the same port all the same, whatever the tab had open.
TEST_F(ServeTest, ServesAtTheSamePortAfterStoppingWhileAPageIsConnected) {
  make_home();
  fs::create_directories(tmp / "run");
  const fs::path port_file = tmp / "home" / ".local/state/tovalmie/serve-port";
  // What the tab holds, until after the next launch serves.
  struct Tab {
    std::unique_ptr<testing::SocketClient> socket;
    std::vector<std::unique_ptr<testing::RawConnection>> raw;
  };
  struct Case {
    const char* name;
    std::function<void(const Served&, Tab&)> open;
  };
  const auto load_page = [](const Served& served, Tab& tab) {
    auto& page = *tab.raw.emplace_back(std::make_unique<testing::RawConnection>(served.port));
    EXPECT_TRUE(page.send("GET / HTTP/1.1\r\nHost: " + served.host + "\r\nCookie: " + served.cookie + "\r\n\r\n"));
    EXPECT_EQ(page.read_status(), 200);
  };
  const auto open_socket = [](const Served& served, Tab& tab) {
    tab.socket = std::make_unique<testing::SocketClient>();
    EXPECT_EQ(connect_socket(*tab.socket, served), "");
    tab.socket->send(R"({"id":1,"cmd":"get_settings","args":{}})");
    EXPECT_TRUE(tab.socket->next());
  };
  const std::vector<Case> cases{
      // The client is not run while the program stops, so it never answers the close.
      {"the page's socket", open_socket},
      {"a page load, its connection kept", load_page},
      {"a connection opened ahead that never sent a request",
       [](const Served& served, Tab& tab) { tab.raw.push_back(std::make_unique<testing::RawConnection>(served.port)); }},
      {"a page load and the page's socket",
       [&](const Served& served, Tab& tab) {
         load_page(served, tab);
         open_socket(served, tab);
       }},
  };
  int launch = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(port_file);  // the system picks the first launch's port
    Tab tab;
    std::uint16_t ports[2] = {};
    for (std::uint16_t& port : ports) {
      testing::ChildProcess program({kProgram, "--serve"}, fresh_home(),
                                    tmp / ("out" + std::to_string(++launch) + ".txt"));
      auto bridge = wait_for_bridge_file(program);
      ASSERT_TRUE(bridge) << program.output();
      port = served_at(*bridge).port;
      if (&port == &ports[0]) c.open(served_at(*bridge), tab);
      program.signal(SIGTERM);
      ASSERT_EQ(program.wait(15s), 0) << program.output();
    }
    EXPECT_EQ(ports[1], ports[0]);
  }
}

// The test shell's controls exist only when asked for; the services answer either way.
TEST_F(ServeTest, TheTestShellIsThereOnlyWhenAskedFor) {
  make_home();
  fs::create_directories(tmp / "run");
  for (const bool test_shell : {false, true}) {
    std::vector<std::string> argv = {kProgram, "--serve"};
    if (test_shell) argv.push_back("--test-shell");
    testing::ChildProcess program(argv, fresh_home(), tmp / "out.txt");
    auto bridge = wait_for_bridge_file(program);
    ASSERT_TRUE(bridge) << program.output();
    testing::SocketClient client;
    ASSERT_EQ(connect_socket(client, served_at(*bridge)), "");
    client.send(R"({"id":1,"cmd":"shell_app_version","args":{}})");
    EXPECT_EQ(client.next(), R"({"id":1,"ok":"0.3.4"})");
    client.send(R"({"id":2,"cmd":"test_shell_answer_dialog","args":{"path":"/tmp/x.wav"}})");
    client.send(R"({"id":3,"cmd":"shell_open_dialog","args":{"directory":false,"extensions":["wav"]}})");
    if (test_shell) {
      EXPECT_EQ(client.next(), R"({"id":2,"ok":null})");
      EXPECT_EQ(client.next(), R"({"id":3,"ok":"/tmp/x.wav"})");
    } else {
      EXPECT_EQ(client.next(), R"({"id":2,"err":"Command test_shell_answer_dialog not found"})");
      EXPECT_EQ(client.next(), R"({"id":3,"err":"File dialogs are only available in the Tovalmie window"})");
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(15s), 0) << program.output();
  }
  testing::ChildProcess desktop_only({kProgram, "--test-shell"}, fresh_home(), tmp / "refused.txt");
  EXPECT_EQ(desktop_only.wait(15s), 2);
}

TEST_F(ServeTest, ASecondServeOnTheSameLibraryRefusesToStart) {
  make_home();
  fs::create_directories(tmp / "run");
  testing::ChildProcess first({kProgram, "--serve"}, fresh_home(), tmp / "first.txt");
  ASSERT_TRUE(wait_for_bridge_file(first)) << first.output();

  auto env = fresh_home();
  env.back().second = (tmp / "run" / "second.json").string();
  // Started by su, sudo, ssh or cron, a second program sees another runtime folder or
  // none; it opens the same library all the same.
  fs::create_directories(tmp / "other-runtime");
  for (const auto& runtime : {std::optional<std::string>((tmp / "runtime").string()),
                              std::optional<std::string>((tmp / "other-runtime").string()),
                              std::optional<std::string>()}) {
    SCOPED_TRACE(runtime.value_or("no runtime folder"));
    auto second_env = env;
    for (auto& [name, value] : second_env)
      if (name == "XDG_RUNTIME_DIR") value = runtime;
    testing::ChildProcess second({kProgram, "--serve"}, second_env, tmp / "second.txt");
    EXPECT_EQ(second.wait(15s), 1) << second.output();
    EXPECT_NE(second.output().find("Tovalmie is already running"), std::string::npos) << second.output();
    EXPECT_FALSE(fs::exists(tmp / "run" / "second.json"));
    EXPECT_TRUE(first.running());
  }

  // Once the first has ended, the library is free again.
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait(15s), 0) << first.output();
  testing::ChildProcess third({kProgram, "--serve"}, env, tmp / "third.txt");
  EXPECT_TRUE(wait_for_bridge_file_at(third, tmp / "run" / "second.json")) << third.output();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(15s), 0) << third.output();
}

// A file where the data folder should be: the program still serves the page, with the
// defaults and a library in memory whose commands answer why.
TEST_F(ServeTest, StartsWithoutItsDataFolderAndThePageHearsWhy) {
  fs::create_directories(tmp / "home" / ".local" / "share");
  const fs::path data = tmp / "home" / ".local" / "share" / "tovalmie";
  ASSERT_TRUE(write_file(data, "a file where the data folder should be"));
  fs::create_directories(tmp / "run");
  testing::ChildProcess program({kProgram, "--serve"}, fresh_home(), tmp / "out.txt");
  auto bridge = wait_for_bridge_file(program);
  ASSERT_TRUE(bridge) << program.output();
  testing::SocketClient client;
  ASSERT_EQ(connect_socket(client, served_at(*bridge)), "");
  client.send(R"({"id":1,"cmd":"list_meetings","args":{}})");
  const auto listed = parse_json_value(client.next().value_or(""));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->value("err", "").starts_with("Could not open the meeting library at " + data.string() +
                                                    "/meetings.sqlite3: "))
      << *listed;
  client.send(R"({"id":2,"cmd":"get_settings","args":{}})");
  const auto settings = parse_json_value(client.next().value_or(""));
  ASSERT_TRUE(settings && settings->contains("ok")) << settings.value_or(nullptr);
  EXPECT_EQ(read_file(data), "a file where the data folder should be");

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(15s), 0) << program.output();
}

TEST_F(ServeTest, SettingsSystemAndAbsentCommandsAnswerOverTheSocket) {
  make_home();
  fs::create_directories(tmp / "run");
  auto env = fresh_home();
  env.push_back({"XDG_CONFIG_HOME", (tmp / "config").string()});
  env.push_back({"PULSE_SERVER", "unix:" + (tmp / "no-sound-server").string()});
  testing::ChildProcess program({kProgram, "--serve"}, env, tmp / "out.txt");
  ASSERT_TRUE(program.started());
  auto bridge = wait_for_bridge_file(program);
  ASSERT_TRUE(bridge) << program.output();
  const Served served = served_at(*bridge);
  ASSERT_EQ(testing::http_request(served.port, "/?token=" + (*bridge)["token"].get<std::string>(),
                                  "Host: " + served.host + "\r\n")
                .status,
            303);
  testing::SocketClient client;
  ASSERT_EQ(connect_socket(client, served), "");

  int id = 0;
  std::vector<std::string> events;
  // The reply frame to one call, without its id; event frames met on the way are kept.
  const auto call = [&](std::string_view command, const nlohmann::json& args) -> nlohmann::json {
    client.send(nlohmann::json{{"id", ++id}, {"cmd", command}, {"args", args}}.dump());
    for (int frames = 0; frames < 100; ++frames) {
      auto frame = parse_json_value(client.next().value_or(""));
      if (!frame) break;
      if (frame->contains("event")) {
        events.push_back((*frame)["event"].get<std::string>());
        continue;
      }
      frame->erase("id");
      return *frame;
    }
    return "no reply";
  };
  const nlohmann::json empty = nlohmann::json::object();

  EXPECT_EQ(call("get_audio_inputs", empty), (nlohmann::json{{"ok", nlohmann::json::array()}}));
  EXPECT_EQ(call("check_permissions", empty),
            (nlohmann::json{{"ok", {{"accessibility", "granted"}, {"microphone", "unknown"},
                                    {"system_audio", "requested_when_recording"}}}}));
  EXPECT_EQ(call("open_url", {{"url", "http://tovalmie.app/"}}),
            (nlohmann::json{{"err", "Only https URLs and the Tovalmie support email are allowed"}}));
  EXPECT_EQ(call("get_calendar_integration_status", empty)["ok"]["platform"], "linux");
  EXPECT_EQ(call("start_outlook_calendar_sign_in", empty),
            (nlohmann::json{{"err", "Outlook Calendar was not compiled into this build"}}));

  // A chosen recording folder plays through the bridge from then on.
  const fs::path folder = tmp / "recordings";
  const auto updated = call("update_settings", {{"updates", {{"recording_directory", folder.string()}}}});
  EXPECT_EQ(updated["ok"]["recording_directory"], folder.string()) << updated;
  EXPECT_EQ(events, std::vector<std::string>{"settings-changed"});
  ASSERT_TRUE(write_file(folder / "take.wav", "RIFF"));
  char* escaped = g_uri_escape_string((folder / "take.wav").c_str(), nullptr, FALSE);
  const std::string asset = std::string("/asset/") + escaped;
  g_free(escaped);
  EXPECT_EQ(testing::http_request(served.port, asset, "Host: " + served.host + "\r\nCookie: " + served.cookie + "\r\n").status,
            200);

  // Launch at login starts this very program.
  EXPECT_EQ(call("enable_autostart", empty), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(call("is_autostart_enabled", empty), (nlohmann::json{{"ok", true}}));
  const auto entry = read_file(tmp / "config" / "autostart" / "app.tovalmie.desktop.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=\"" + fs::canonical(kProgram).string() + "\"\n"), std::string::npos) << *entry;

  EXPECT_EQ(call("log_ui_diagnostic", {{"kind", "settings_selected"}, {"panel", "storage"}, {"visiblePanels", 5}, {"line", 7}}),
            (nlohmann::json{{"ok", nullptr}}));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(15s), 0) << program.output();
  EXPECT_NE(program.output().find("UI diagnostic: kind=settings_selected, panel=unknown, visible_panels=5, line=7"),
            std::string::npos)
      << program.output();
}

// ---- kills at unlucky moments: a few rounds each, so the suite stays quick

// One served program for a kill round: started on the test's HOME, its socket open.
struct KillRound {
  std::unique_ptr<testing::ChildProcess> program;
  testing::SocketClient client;
};

class KillRounds : public ServeTest {
 protected:
  fs::path data() const { return tmp / "home" / ".local/share/tovalmie"; }

  void serve(KillRound& round) {
    fs::remove(bridge_file);  // a killed program leaves its bridge file behind
    round.program = std::make_unique<testing::ChildProcess>(std::vector<std::string>{kProgram, "--serve"},
                                                            fresh_home(), tmp / "out.txt");
    ASSERT_TRUE(round.program->started());
    auto bridge = wait_for_bridge_file(*round.program);
    ASSERT_TRUE(bridge) << round.program->output();
    ASSERT_EQ(connect_socket(round.client, served_at(*bridge)), "");
  }

  static void kill(KillRound& round) {
    round.program->signal(SIGKILL);
    EXPECT_EQ(round.program->wait(10s), 128 + SIGKILL);
  }

  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// An export killed while it writes leaves the file that was there (its mode too) or the
// complete new one, and nothing else in the user's folder.
TEST_F(KillRounds, AKilledExportLeavesTheOldFileOrTheNewOneAndNothingElse) {
  make_home();
  fs::create_directories(tmp / "run");
  const fs::path exports = tmp / "exports";
  fs::create_directories(exports);
  const fs::path folder = data() / "meetings" / "m1";
  fs::create_directories(folder);
  std::string track(48 << 20, '\0');
  for (std::size_t i = 0; i < track.size(); i += 4096) track[i] = static_cast<char>(i / 4096);
  ASSERT_TRUE(write_file(folder / "microphone.wav", track));
  {
    auto opened = open_meeting_library(data());
    ASSERT_TRUE(opened && !opened->library_error);
    Meeting meeting = testing::sample_meeting("m1");
    meeting.microphone_path = (folder / "microphone.wav").string();
    testing::insert_meeting(opened->db, meeting);
  }
  const fs::path destination = exports / "meeting.wav";
  const std::string old_export = "an export from last week";
  const nlohmann::json message = {{"id", 1},
                                  {"cmd", "export_meeting"},
                                  {"args", {{"id", "m1"}, {"format", "microphone_audio"}, {"destination", destination.string()}}}};

  // A whole export first, to learn how long one takes here.
  std::chrono::steady_clock::duration whole{};
  {
    KillRound round;
    ASSERT_NO_FATAL_FAILURE(serve(round));
    ASSERT_TRUE(write_file(destination, old_export));
    fs::permissions(destination, fs::perms(0640));
    const auto sent = std::chrono::steady_clock::now();
    round.client.send(message.dump());
    EXPECT_EQ(round.client.next(60s), R"({"id":1,"ok":null})");
    whole = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(read_file(destination), track);
    EXPECT_EQ(fs::status(destination).permissions(), fs::perms(0640)) << "the replaced file's mode";
    kill(round);
  }

  std::mt19937 random(std::random_device{}());
  for (int kills = 0; kills < 4; ++kills) {
    SCOPED_TRACE(kills);
    ASSERT_TRUE(write_file(destination, old_export));
    fs::permissions(destination, fs::perms(0640));
    KillRound round;
    ASSERT_NO_FATAL_FAILURE(serve(round));
    round.client.send(message.dump());
    // Somewhere inside the write, by the whole export's measure.
    std::this_thread::sleep_for(whole * std::uniform_real_distribution<double>(0.1, 0.9)(random));
    kill(round);
    EXPECT_EQ(names_in(exports), std::vector<std::string>{"meeting.wav"});
    const auto left = read_file(destination);
    EXPECT_TRUE(left == old_export || left == track) << "a part of an export, " << left.value_or("").size() << " bytes";
    EXPECT_EQ(fs::status(destination).permissions(), fs::perms(0640));
  }
}

// Deletes killed at random moments: each meeting is listed with all its files, or it
// is gone with its folder.
TEST_F(KillRounds, AKilledDeleteLeavesTheWholeMeetingOrNoneOfIt) {
  make_home();
  fs::create_directories(tmp / "run");
  constexpr int kMeetings = 40;
  const std::vector<std::string> files = {"microphone.wav", "system-audio.wav", "meeting.wav", "transcript.txt",
                                          "notes.md"};
  {
    auto opened = open_meeting_library(data());
    ASSERT_TRUE(opened && !opened->library_error);
    for (int i = 0; i < kMeetings; ++i) {
      const std::string id = "m" + std::to_string(i);
      // Not named after the id, which start-up would rename to the date and title.
      const fs::path folder = data() / "meetings" / ("Meeting " + id);
      fs::create_directories(folder);
      for (const std::string& name : files) ASSERT_TRUE(write_file(folder / name, std::string(256 * 1024, 'x')));
      Meeting meeting = testing::sample_meeting(id);
      meeting.microphone_path = (folder / "microphone.wav").string();
      meeting.system_audio_path = (folder / "system-audio.wav").string();
      meeting.mixed_audio_path = (folder / "meeting.wav").string();
      testing::insert_meeting(opened->db, meeting);
    }
  }

  std::mt19937 random(std::random_device{}());
  int call = 0;
  // The meetings listed, each with its folder.
  const auto listed_meetings = [&](KillRound& round) {
    round.client.send(nlohmann::json{{"id", ++call}, {"cmd", "list_meetings"}, {"args", nlohmann::json::object()}}.dump());
    std::map<std::string, fs::path> folders;
    const auto reply = parse_json_value(round.client.next(30s).value_or(""));
    EXPECT_TRUE(reply && reply->contains("ok")) << (reply ? reply->dump() : "no reply");
    if (reply && reply->contains("ok"))
      for (const auto& meeting : (*reply)["ok"])
        folders[meeting["id"].get<std::string>()] = fs::path(meeting["microphone_path"].get<std::string>()).parent_path();
    return folders;
  };
  for (int kills = 0;; ++kills) {
    SCOPED_TRACE(kills);
    KillRound round;
    ASSERT_NO_FATAL_FAILURE(serve(round));
    // What the last kill left, as this start found it: every listed meeting whole, and
    // no folder beside theirs.
    const std::map<std::string, fs::path> listed = listed_meetings(round);
    for (const auto& [id, folder] : listed)
      for (const std::string& name : files) EXPECT_TRUE(fs::exists(folder / name)) << id << " lost " << name;
    EXPECT_EQ(names_in(data() / "meetings").size(), listed.size()) << "a deleted meeting's folder stayed";
    if (listed.empty() || kills == 4) {
      round.program->signal(SIGTERM);
      EXPECT_EQ(round.program->wait(15s), 0);
      break;
    }
    // Every remaining meeting deleted in a row; the kill lands somewhere among them.
    for (const auto& [id, folder] : listed)
      round.client.send(nlohmann::json{{"id", ++call}, {"cmd", "delete_meeting"}, {"args", {{"id", id}}}}.dump());
    ASSERT_TRUE(round.client.next(30s)) << "no delete was answered";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
    kill(round);
  }
}

// ---- kills between two steps on disk: one round per step of a road

// Rounds that stop the program right after its Nth step at the watched paths (a write,
// a rename or a removal; tests/support/kill_after_step.c), N = 1, 2, ... until a round
// runs the road to its end. After each kill the next start, made in this process, must
// find a whole library.
class KillSteps : public KillRounds {
 protected:
  static constexpr int kMostSteps = 24;  // more means the road never ended

  std::vector<testing::EnvChange> killed_after(int step, const std::vector<std::string>& watched) const {
    std::string paths;
    for (const std::string& path : watched) paths += (paths.empty() ? "" : "|") + path;
    std::vector<testing::EnvChange> env = fresh_home();
    env.push_back({"LD_PRELOAD", TOVALMIE_KILL_AFTER_STEP_LIB});
    env.push_back({"TOVALMIE_KILL_AFTER_STEP", std::to_string(step)});
    env.push_back({"TOVALMIE_KILL_STEP_PATHS", paths});
    return env;
  }

  // The program that dies after `step`, not waited for.
  std::unique_ptr<testing::ChildProcess> start_killed_after(int step, const std::vector<std::string>& watched) {
    fs::remove(bridge_file);
    auto program = std::make_unique<testing::ChildProcess>(std::vector<std::string>{kProgram, "--serve"},
                                                           killed_after(step, watched), tmp / "out.txt");
    EXPECT_TRUE(program->started());
    return program;
  }

  // Serves with the program set to die after `step`, its socket open.
  void serve_killed_after(KillRound& round, int step, const std::vector<std::string>& watched) {
    round.program = start_killed_after(step, watched);
    auto bridge = wait_for_bridge_file(*round.program);
    ASSERT_TRUE(bridge) << round.program->output();
    ASSERT_EQ(connect_socket(round.client, served_at(*bridge)), "");
  }

  // True when the program died at its step; false once `done` holds and the program,
  // then ended here (SIGTERM), ends cleanly: the road ran to its end, its shutdown
  // included. When the road's last step is the one to die after, its effect can be seen
  // before the kill lands: how the program ends tells which. A failure when neither
  // happens within a minute.
  static bool died_at_step(testing::ChildProcess& program, const std::function<bool()>& done) {
    const fs::path stat = fs::path("/proc") / std::to_string(program.pid()) / "stat";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto process = testing::read_process_stat(stat);
      if (!process || !testing::is_live(*process)) {
        EXPECT_EQ(program.wait(10s), 128 + SIGKILL) << program.output();
        EXPECT_NE(program.output().find("killed after step"), std::string::npos) << program.output();
        return true;
      }
      if (done()) {
        program.signal(SIGTERM);
        const std::optional<int> status = program.wait(15s);
        if (status == 128 + SIGKILL && program.output().find("killed after step") != std::string::npos) return true;
        EXPECT_EQ(status, 0) << program.output();
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the program neither died nor ended its road: " << program.output();
    return false;
  }

  // The next start, in this process, on the test's HOME.
  std::shared_ptr<AppState> next_start() const {
    std::deque<testing::ScopedEnv> env;
    for (const auto& [name, value] : fresh_home()) env.emplace_back(name, value);
    auto started = start_application();
    if (!started) ADD_FAILURE() << started.error();
    return started.value_or(nullptr);
  }
  // What that start leaves until the page has its list (the meeting folders' pass).
  void after_first_list(const std::shared_ptr<AppState>& state) const {
    std::deque<testing::ScopedEnv> env;
    for (const auto& [name, value] : fresh_home()) env.emplace_back(name, value);
    meeting_folder_maintenance(state);
  }

  static std::optional<Meeting> meeting_of(AppState& state, std::string_view id) {
    auto library = state.library.lock();
    return query_meeting(library->db, id);
  }

  std::string watched_folder(const fs::path& folder) const { return folder.string() + "/"; }
  std::string journal() const { return (data() / "meetings.sqlite3-journal").string(); }

  // A fresh HOME (an earlier round's removed) whose library `fill` fills.
  void fresh_library(const std::function<void(Connection&)>& fill) {
    fs::remove_all(tmp / "home");
    make_home();
    fs::create_directories(tmp / "run");
    auto opened = open_meeting_library(data());
    ASSERT_TRUE(opened && !opened->library_error);
    fill(opened->db);
  }

  // A ready meeting whose three tracks (their names after `prefix`) and text lie in
  // `folder`.
  static Meeting meeting_in(Connection& db, const std::string& id, const fs::path& folder,
                            const std::string& prefix = "") {
    fs::create_directories(folder);
    Meeting meeting = testing::sample_meeting(id);
    meeting.transcript = "we agreed on the budget";
    meeting.microphone_path = (folder / (prefix + "microphone.wav")).string();
    meeting.system_audio_path = (folder / (prefix + "system-audio.wav")).string();
    meeting.mixed_audio_path = (folder / (prefix + "meeting.wav")).string();
    for (const std::string& track : {meeting.microphone_path, meeting.system_audio_path, *meeting.mixed_audio_path})
      EXPECT_TRUE(write_file(track, std::string(64 * 1024, 't')));
    testing::insert_meeting(db, meeting);
    write_meeting_text_files(db, id);
    return meeting;
  }

  // The meeting as the next start finds it: its stored folder holds its tracks, and
  // nothing else is in the meetings folder (no folder set aside, no temporary file).
  // Answers the folder.
  fs::path expect_meeting_whole(AppState& state, const std::string& id) const {
    auto library = state.library.lock();
    const std::optional<Meeting> meeting = query_meeting(library->db, id);
    if (!meeting) {
      ADD_FAILURE() << id << " is not in the library";
      return {};
    }
    const fs::path folder = meeting_folder_path(library->db, *meeting).value_or(fs::path());
    for (const std::string& track :
         {meeting->microphone_path, meeting->system_audio_path, meeting->mixed_audio_path.value_or("")})
      EXPECT_TRUE(fs::exists(track)) << id << " lost " << track;
    EXPECT_TRUE(fs::exists(folder / "transcript.txt")) << folder;
    return folder;
  }
};

// A title rename killed after any of its steps: the next start finds the meeting's row
// and its folder agreeing, under the old name or the new one.
TEST_F(KillSteps, ARenameKilledAtAnyStepLeavesTheRowAndTheFolderAgreeing) {
  const fs::path meetings = data() / "meetings";
  // Not named after the id, which start-up would rename to the date and title.
  ASSERT_NO_FATAL_FAILURE(fresh_library([&](Connection& db) { meeting_in(db, "m1", meetings / "Meeting m1"); }));
  const std::vector<std::string> watched = {watched_folder(meetings), journal()};

  std::string folder_name = "Meeting m1";
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    ASSERT_LE(step, kMostSteps);
    KillRound round;
    ASSERT_NO_FATAL_FAILURE(serve_killed_after(round, step, watched));
    const std::string title = "Plan " + std::to_string(step);
    round.client.send(nlohmann::json{{"id", 1}, {"cmd", "rename_meeting"}, {"args", {{"id", "m1"}, {"title", title}}}}.dump());
    if (!died_at_step(*round.program, [&] { return round.client.next(20ms).has_value(); })) {
      EXPECT_GT(step, 3) << "the rename took fewer steps than it has";
      break;
    }
    auto state = next_start();
    ASSERT_TRUE(state);
    const fs::path folder = expect_meeting_whole(*state, "m1");
    const Meeting stored = *meeting_of(*state, "m1");
    const std::string renamed = meeting_folder_name(stored.started_at, stored.title, stored.id);
    EXPECT_TRUE(folder.filename() == folder_name || folder.filename() == renamed)
        << folder << " is neither " << folder_name << " nor " << renamed;
    EXPECT_EQ(names_in(meetings), std::vector<std::string>{folder.filename().string()});
    folder_name = folder.filename().string();
  }
}

// The start-up maintenance renaming folders named after their meeting's id, killed
// after any of its steps: the start after it finds each meeting in its folder.
TEST_F(KillSteps, StartUpFolderMaintenanceKilledAtAnyStepLeavesEveryMeetingInItsFolder) {
  const fs::path meetings = data() / "meetings";
  const std::vector<std::string> ids = {"m1", "m2"};
  const auto lay_out = [&] {
    fresh_library([&](Connection& db) {
      for (const std::string& id : ids) meeting_in(db, id, meetings / id);
    });
  };
  // The road has ended once no folder is named after an id or set aside.
  const auto renamed_all = [&] {
    for (const std::string& name : names_in(meetings))
      if (name.starts_with(".") || std::find(ids.begin(), ids.end(), name) != ids.end()) return false;
    return true;
  };
  const std::vector<std::string> watched = {watched_folder(meetings), journal()};

  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    ASSERT_LE(step, kMostSteps);
    ASSERT_NO_FATAL_FAILURE(lay_out());
    KillRound round;
    round.program = start_killed_after(step, watched);
    // The maintenance waits for the page's first list; a program dead before its bridge
    // is up is judged below like any other kill.
    if (auto bridge = wait_for_bridge_file(*round.program);
        bridge && connect_socket(round.client, served_at(*bridge)).empty())
      round.client.send(nlohmann::json{{"id", 1}, {"cmd", "list_meetings"}, {"args", nlohmann::json::object()}}.dump());
    testing::ChildProcess& program = *round.program;
    if (!died_at_step(program, renamed_all)) {
      EXPECT_GT(step, 2 * static_cast<int>(ids.size())) << "the maintenance took fewer steps than it has";
      break;
    }
    auto state = next_start();
    ASSERT_TRUE(state);
    std::vector<std::string> folders;
    for (const std::string& id : ids) folders.push_back(expect_meeting_whole(*state, id).filename().string());
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(names_in(meetings), folders);
  }
}

// A segment edit killed after any of its steps leaves transcript.txt whole: the old
// text or the new, every line of it.
TEST_F(KillSteps, ASegmentEditKilledAtAnyStepLeavesTheTranscriptFileWhole) {
  const fs::path folder = data() / "meetings" / "Meeting m1";
  constexpr int kSegments = 3000;
  ASSERT_NO_FATAL_FAILURE(fresh_library([&](Connection& db) {
    meeting_in(db, "m1", folder);
    Transaction transaction = *Transaction::begin(db);
    for (int i = 0; i < kSegments; ++i)
      testing::insert_segment(db, "m1",
                              {.start_seconds = i * 2.0,
                               .end_seconds = i * 2.0 + 2,
                               .text = fmt::format("line {} {}", i, std::string(300, 'w')),
                               .speaker = std::nullopt});
    ASSERT_TRUE(transaction.commit());
    write_meeting_text_files(db, "m1");
  }));
  const std::vector<std::string> watched = {watched_folder(folder), journal()};
  const std::vector<std::string> files = {"meeting.wav", "microphone.wav", "system-audio.wav", "transcript.txt"};

  std::string first_line = fmt::format("line 0 {}", std::string(300, 'w'));
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    ASSERT_LE(step, kMostSteps);
    KillRound round;
    ASSERT_NO_FATAL_FAILURE(serve_killed_after(round, step, watched));
    const std::string edited = "edited " + std::to_string(step);
    round.client.send(nlohmann::json{{"id", 1},
                                     {"cmd", "update_transcript_segment"},
                                     {"args",
                                      {{"meetingId", "m1"},
                                       {"startSeconds", 0},
                                       {"originalText", first_line},
                                       {"newText", edited},
                                       {"speaker", nullptr}}}}
                          .dump());
    if (!died_at_step(*round.program, [&] { return round.client.next(20ms).has_value(); })) {
      EXPECT_GT(step, 3) << "the edit took fewer steps than it has";
      break;
    }
    auto state = next_start();
    ASSERT_TRUE(state);
    {
      auto library = state->library.lock();
      first_line = query_transcript_segments(library->db, "m1").value().at(0).text;
    }
    after_first_list(state);
    const std::string text = read_file(folder / "transcript.txt").value_or("");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4 + kSegments) << "a transcript.txt cut short";
    EXPECT_TRUE(text.ends_with(fmt::format("line {} {}\n", kSegments - 1, std::string(300, 'w'))));
    EXPECT_EQ(names_in(folder), files);
  }
}

// A rename of one of two meetings keeping their tracks in one folder, killed after any
// of its steps, and the start after it: both meetings find every track.
TEST_F(KillSteps, ARenameInASharedFolderKilledAtAnyStepKeepsEveryMeetingOfItWhole) {
  const fs::path meetings = data() / "meetings";
  const fs::path shared = meetings / "Shared";
  ASSERT_NO_FATAL_FAILURE(fresh_library([&](Connection& db) {
    meeting_in(db, "b", shared, "b-");
    meeting_in(db, "a", shared);
  }));
  const std::vector<std::string> watched = {watched_folder(meetings), journal()};

  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    ASSERT_LE(step, kMostSteps);
    KillRound round;
    ASSERT_NO_FATAL_FAILURE(serve_killed_after(round, step, watched));
    round.client.send(nlohmann::json{{"id", 1}, {"cmd", "rename_meeting"}, {"args", {{"id", "a"}, {"title", "Plan " + std::to_string(step)}}}}.dump());
    const bool died = died_at_step(*round.program, [&] { return round.client.next(20ms).has_value(); });
    auto state = next_start();
    ASSERT_TRUE(state);
    after_first_list(state);
    for (const char* id : {"a", "b"}) EXPECT_EQ(expect_meeting_whole(*state, id), shared) << id;
    EXPECT_EQ(names_in(meetings), std::vector<std::string>{"Shared"});
    if (!died) {
      EXPECT_GT(step, 2) << "the rename took fewer steps than it has";
      EXPECT_EQ(meeting_of(*state, "a")->title, "Plan " + std::to_string(step));
      break;
    }
  }
}

// A folder set aside by a killed rename whose name was taken meanwhile (here by a
// folder of someone else's), settled at a start killed after any of its steps: the
// meeting's row never names that folder, so its files stay theirs, also through a
// delete of the meeting.
TEST_F(KillSteps, SettlingAFolderUnderATakenNameKilledAtAnyStepNeverPointsIntoTheOtherFolder) {
  const fs::path meetings = data() / "meetings";
  const fs::path taken = meetings / "Meeting m1";
  const std::vector<std::string> foreign = {"microphone.wav", "thesis.odt"};
  const auto lay_out = [&] {
    fresh_library([&](Connection& db) { meeting_in(db, "m1", taken); });
    fs::rename(taken, meetings / ".m1.moving");
    fs::create_directories(taken);
    for (const std::string& name : foreign) ASSERT_TRUE(write_file(taken / name, "someone else's " + name));
  };
  const std::vector<std::string> watched = {watched_folder(meetings), journal()};

  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    ASSERT_LE(step, kMostSteps);
    ASSERT_NO_FATAL_FAILURE(lay_out());
    auto program = start_killed_after(step, watched);
    const bool died = died_at_step(*program, [&] { return fs::exists(bridge_file); });
    auto state = next_start();
    ASSERT_TRUE(state);
    EXPECT_NE(expect_meeting_whole(*state, "m1"), taken);
    {
      auto library = state->library.lock();
      EXPECT_TRUE(delete_meeting(*library, "m1"));
    }
    EXPECT_EQ(names_in(taken), foreign);
    for (const std::string& name : foreign) EXPECT_EQ(read_file(taken / name), "someone else's " + name);
    if (!died) {
      EXPECT_GT(step, 1) << "the settling took fewer steps than it has";
      break;
    }
  }
}

// Edits killed after any of their steps: the start after them brings transcript.txt
// and notes.md up to date with what the library stored, old or new.
TEST_F(KillSteps, EditsKilledAtAnyStepLeaveTextFilesTheNextStartBringsUpToDate) {
  const fs::path meetings = data() / "meetings";
  ASSERT_NO_FATAL_FAILURE(fresh_library([&](Connection& db) {
    meeting_in(db, "m1", meetings / "Meeting m1");
    testing::insert_segment(db, "m1", {.start_seconds = 0, .end_seconds = 2, .text = "first words", .speaker = std::nullopt});
    write_meeting_text_files(db, "m1");
  }));
  const std::vector<std::string> watched = {watched_folder(meetings), journal()};
  // The two files as the library has them, and as the folder has them.
  const auto files_of = [](AppState& state) {
    auto library = state.library.lock();
    const fs::path folder = meeting_folder_path(library->db, *query_meeting(library->db, "m1")).value_or(fs::path());
    std::vector<std::string> texts;
    for (const char* name : {"transcript.txt", "notes.md"}) texts.push_back(read_file(folder / name).value_or("(none)"));
    (void)write_meeting_text_files(library->db, "m1");
    for (const char* name : {"transcript.txt", "notes.md"}) texts.push_back(read_file(folder / name).value_or("(none)"));
    return texts;
  };

  std::string first_text = "first words";
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    ASSERT_LE(step, kMostSteps);
    KillRound round;
    ASSERT_NO_FATAL_FAILURE(serve_killed_after(round, step, watched));
    const std::string n = std::to_string(step);
    round.client.send(nlohmann::json{{"id", 1}, {"cmd", "rename_meeting"}, {"args", {{"id", "m1"}, {"title", "Plan " + n}}}}.dump());
    round.client.send(nlohmann::json{{"id", 2}, {"cmd", "save_meeting_summary"}, {"args", {{"id", "m1"}, {"text", "Summary " + n}}}}.dump());
    round.client.send(nlohmann::json{{"id", 3},
                                     {"cmd", "update_transcript_segment"},
                                     {"args",
                                      {{"meetingId", "m1"},
                                       {"startSeconds", 0},
                                       {"originalText", first_text},
                                       {"newText", "edited " + n},
                                       {"speaker", nullptr}}}}
                          .dump());
    int replies = 0;
    const bool died = died_at_step(*round.program, [&] {
      if (round.client.next(20ms)) ++replies;
      return replies == 3;
    });
    auto state = next_start();
    ASSERT_TRUE(state);
    after_first_list(state);
    const std::vector<std::string> texts = files_of(*state);
    EXPECT_EQ(texts[0], texts[2]) << "transcript.txt is behind the library";
    EXPECT_EQ(texts[1], texts[3]) << "notes.md is behind the library";
    {
      auto library = state->library.lock();
      first_text = query_transcript_segments(library->db, "m1").value().at(0).text;
    }
    if (!died) {
      EXPECT_GT(step, 6) << "the edits took fewer steps than they have";
      EXPECT_NE(texts[2].find("edited " + n), std::string::npos);
      break;
    }
  }
}

// The start-up rewrite of text files a kill left behind the library, itself killed
// after any of its steps: the start after it still brings every file up to date, and
// leaves no half-written file in the folders.
TEST_F(KillSteps, RewritingStaleTextFilesKilledAtAnyStepIsFinishedAtTheNextStart) {
  const fs::path meetings = data() / "meetings";
  const std::vector<std::string> ids = {"m1", "m2"};
  const auto lay_out = [&] {
    fresh_library([&](Connection& db) {
      for (const std::string& id : ids) {
        meeting_in(db, id, meetings / ("Meeting " + id));
        // Stored, the files never written: what a killed edit leaves.
        testing::run_sql(db, "UPDATE meetings SET title = 'Plan ' || id, highlights = '[3.0]' WHERE id = ?1", id);
      }
    });
  };
  const auto up_to_date = [&](Connection& db, const std::string& id) {
    const fs::path folder = meeting_folder_path(db, *query_meeting(db, id)).value_or(fs::path());
    return read_file(folder / "transcript.txt").value_or("").starts_with("Plan " + id + "\n") &&
           read_file(folder / "notes.md").value_or("").find("- [00:03]") != std::string::npos;
  };
  const std::vector<std::string> watched = {watched_folder(meetings), journal()};

  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    ASSERT_LE(step, kMostSteps);
    ASSERT_NO_FATAL_FAILURE(lay_out());
    KillRound round;
    round.program = start_killed_after(step, watched);
    // The rewrite waits for the page's first list.
    if (auto bridge = wait_for_bridge_file(*round.program);
        bridge && connect_socket(round.client, served_at(*bridge)).empty())
      round.client.send(nlohmann::json{{"id", 1}, {"cmd", "list_meetings"}, {"args", nlohmann::json::object()}}.dump());
    const bool died = died_at_step(*round.program, [&] {
      for (const std::string& id : ids)
        if (!read_file(meetings / ("Meeting " + id) / "notes.md")) return false;
      return true;
    });
    auto state = next_start();
    ASSERT_TRUE(state);
    after_first_list(state);
    {
      auto library = state->library.lock();
      for (const std::string& id : ids) EXPECT_TRUE(up_to_date(library->db, id)) << id;
      EXPECT_EQ(meetings_with_stale_text_files(library->db), std::vector<std::string>{});
    }
    for (const std::string& id : ids)
      EXPECT_EQ(names_in(meetings / ("Meeting " + id)),
                (std::vector<std::string>{"meeting.wav", "microphone.wav", "notes.md", "system-audio.wav",
                                          "transcript.txt"}));
    if (!died) {
      EXPECT_GT(step, 4) << "the rewrite took fewer steps than it has";
      break;
    }
  }
}

// Deletes killed after any of their steps, on `disk` (made by the caller, holding
// nothing else), with `fill` run on it after each lay-out: the next start finds the
// deleted meeting whole or gone with its files, every other meeting whole (the one
// sharing its folder too), and nothing else where the meetings are (no note, no
// temporary file). One road for a meeting alone in its folder, one for a meeting
// sharing its folder; every road ends answered, its meeting gone.
class DeleteKillSteps : public KillSteps {
 protected:
  void kill_deletes_at_every_step(const fs::path& disk, const std::function<void()>& fill) {
    const fs::path recordings = disk / "Recordings";
    const fs::path alone = recordings / "Meeting m1";
    const fs::path shared = recordings / "Shared";
    const auto lay_out = [&] {
      for (const auto& entry : fs::directory_iterator(disk)) fs::remove_all(entry.path());
      fresh_library([&](Connection& db) {
        meeting_in(db, "m1", alone);
        meeting_in(db, "m2", shared, "a-");
        meeting_in(db, "m3", shared);
      });
      fill();
    };
    const std::vector<std::string> watched = {watched_folder(recordings), journal()};

    for (const std::string deleted : {"m1", "m2"}) {
      for (int step = 1;; ++step) {
        SCOPED_TRACE(deleted + " after step " + std::to_string(step));
        ASSERT_LE(step, kMostSteps);
        ASSERT_NO_FATAL_FAILURE(lay_out());
        KillRound round;
        ASSERT_NO_FATAL_FAILURE(serve_killed_after(round, step, watched));
        round.client.send(nlohmann::json{{"id", 1}, {"cmd", "delete_meeting"}, {"args", {{"id", deleted}}}}.dump());
        std::optional<std::string> reply;
        if (!died_at_step(*round.program, [&] { return (reply = round.client.next(20ms)).has_value(); })) {
          EXPECT_EQ(reply, R"({"id":1,"ok":null})");
          EXPECT_GT(step, 5) << "the delete took fewer steps than it has";
          break;
        }
        auto state = next_start();
        ASSERT_TRUE(state);
        std::set<std::string> folders;
        for (const std::string id : {"m1", "m2", "m3"}) {
          if (id == deleted && !meeting_of(*state, id)) continue;
          folders.insert(expect_meeting_whole(*state, id).filename().string());
        }
        if (!meeting_of(*state, deleted)) {
          const std::vector<fs::path> own =
              deleted == "m1" ? std::vector<fs::path>{alone}
                              : std::vector<fs::path>{shared / "a-microphone.wav", shared / "a-system-audio.wav",
                                                      shared / "a-meeting.wav"};
          for (const fs::path& path : own) EXPECT_FALSE(fs::exists(path)) << path;
        }
        EXPECT_EQ(names_in(recordings), std::vector<std::string>(folders.begin(), folders.end()));
        // A save the kill cut short goes after the first list.
        after_first_list(state);
        std::vector<std::string> in_shared = {"meeting.wav", "microphone.wav", "system-audio.wav", "transcript.txt"};
        if (meeting_of(*state, "m2"))
          in_shared.insert(in_shared.begin(), {"a-meeting.wav", "a-microphone.wav", "a-system-audio.wav"});
        EXPECT_EQ(names_in(shared), in_shared);
      }
    }
  }
};

TEST_F(DeleteKillSteps, ADeleteKilledAtAnyStepLeavesTheMeetingWholeOrGone) {
  fs::create_directories(tmp / "disk");
  kill_deletes_at_every_step(tmp / "disk", [] {});
}

// The same on a disk without a byte to spare, where the delete is what frees space.
TEST_F(DeleteKillSteps, ADeleteOnAFullDiskKilledAtAnyStepLeavesTheMeetingWholeOrGone) {
  testing::TmpfsDisk disk(tmp / "disk", 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  kill_deletes_at_every_step(disk.path(), [&] { ASSERT_TRUE(disk.fill()); });
}

// Moving the earlier product's library killed after any of its steps: the start after
// it finishes the move and the library holds the earlier meetings, also the last one,
// which lived only in the write-ahead log.
TEST_F(KillSteps, MovingTheEarlierLibraryKilledAtAnyStepIsFinishedAtTheNextStart) {
  const fs::path legacy = tmp / "home" / ".local/share/brenquist";
  const std::vector<std::string> watched = {(data() / "meetings.sqlite3").string(), (legacy / "meetings.sqlite3").string()};
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    ASSERT_LE(step, kMostSteps);
    fs::remove_all(tmp / "home");
    make_home();
    fs::create_directories(tmp / "run");
    ASSERT_NO_FATAL_FAILURE(testing::write_legacy_library_with_wal(legacy, testing::sample_meeting("earlier")));
    auto program = start_killed_after(step, watched);
    // The road ends with the program, whose closing of the library removes the companions.
    if (!died_at_step(*program, [&] { return fs::exists(bridge_file); })) {
      EXPECT_GT(step, 2) << "the move took fewer steps than it has";
      break;
    }
    auto state = next_start();
    ASSERT_TRUE(state);
    EXPECT_TRUE(meeting_of(*state, "earlier")) << "the earlier library did not arrive whole";
    for (const char* name : {"meetings.sqlite3", "meetings.sqlite3-wal", "meetings.sqlite3-shm"})
      EXPECT_FALSE(fs::exists(legacy / name)) << name << " stayed behind";
  }
}

// Deletes killed at random moments in folders each shared by two meetings: the other
// meeting keeps every file, whether the delete was answered or finished at the next
// start.
TEST_F(KillRounds, AKilledDeleteInASharedFolderTakesOnlyItsOwnFiles) {
  make_home();
  fs::create_directories(tmp / "run");
  constexpr int kFolders = 16;
  const std::vector<std::string> own = {"a-mic.wav", "a-sys.wav"};
  const std::vector<std::string> others = {"microphone.wav", "system-audio.wav", "meeting.wav"};
  {
    auto opened = open_meeting_library(data());
    ASSERT_TRUE(opened && !opened->library_error);
    for (int i = 0; i < kFolders; ++i) {
      const fs::path folder = data() / "meetings" / ("Shared " + std::to_string(i));
      fs::create_directories(folder);
      for (const auto& names : {own, others})
        for (const std::string& name : names) ASSERT_TRUE(write_file(folder / name, std::string(256 * 1024, 'x')));
      Meeting deleted = testing::sample_meeting("a" + std::to_string(i));
      deleted.microphone_path = (folder / own[0]).string();
      deleted.system_audio_path = (folder / own[1]).string();
      testing::insert_meeting(opened->db, deleted);
      Meeting kept = testing::sample_meeting("b" + std::to_string(i));
      kept.microphone_path = (folder / others[0]).string();
      kept.system_audio_path = (folder / others[1]).string();
      kept.mixed_audio_path = (folder / others[2]).string();
      testing::insert_meeting(opened->db, kept);
    }
  }

  std::mt19937 random(std::random_device{}());
  int call = 0;
  std::vector<std::string> deletable;
  for (int kills = 0;; ++kills) {
    SCOPED_TRACE(kills);
    KillRound round;
    ASSERT_NO_FATAL_FAILURE(serve(round));
    round.client.send(nlohmann::json{{"id", ++call}, {"cmd", "list_meetings"}, {"args", nlohmann::json::object()}}.dump());
    const auto reply = parse_json_value(round.client.next(30s).value_or(""));
    ASSERT_TRUE(reply && reply->contains("ok")) << (reply ? reply->dump() : "no reply");
    deletable.clear();
    int kept = 0;
    for (const auto& meeting : (*reply)["ok"]) {
      const std::string id = meeting["id"];
      const fs::path folder = fs::path(meeting["microphone_path"].get<std::string>()).parent_path();
      for (const std::string& name : id.starts_with("a") ? own : others)
        EXPECT_TRUE(fs::exists(folder / name)) << id << " lost " << name;
      if (id.starts_with("a")) deletable.push_back(id);
      else ++kept;
    }
    EXPECT_EQ(kept, kFolders) << "a meeting that was never deleted is gone";
    // Nothing beside the folders: no note of a delete left unfinished.
    EXPECT_EQ(names_in(data() / "meetings").size(), static_cast<std::size_t>(kFolders));
    if (deletable.empty() || kills == 4) {
      round.program->signal(SIGTERM);
      EXPECT_EQ(round.program->wait(15s), 0);
      break;
    }
    for (const std::string& id : deletable)
      round.client.send(nlohmann::json{{"id", ++call}, {"cmd", "delete_meeting"}, {"args", {{"id", id}}}}.dump());
    ASSERT_TRUE(round.client.next(30s)) << "no delete was answered";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
    kill(round);
  }
  // A deleted meeting took its own files.
  for (int i = 0; i < kFolders; ++i) {
    if (std::find(deletable.begin(), deletable.end(), "a" + std::to_string(i)) != deletable.end()) continue;
    for (const std::string& name : own)
      EXPECT_FALSE(fs::exists(data() / "meetings" / ("Shared " + std::to_string(i)) / name)) << i << " " << name;
  }
}

}  // namespace
}  // namespace tovalmie
