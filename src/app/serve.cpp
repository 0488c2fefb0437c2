// Headless start: runtime, dispatcher, bridge, the bridge file, then the main loop.
#include "app/serve.h"

#include <glib-unix.h>
#include <glib.h>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "app/playback_setup.h"
#include "app/shell_services.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "bridge/bridge.h"
#include "core/dispatcher.h"
#include "core/runtime.h"
#include "meeting/folders.h"
#include "model_manager/download.h"
#include "util/http.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/text.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

// Long enough for a worker to finish a database step; downloads and processing that
// run longer are left to end with the process.
constexpr auto kShutdownWait = std::chrono::seconds(5);

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

// The main loop and the SIGINT and SIGTERM sources that end it, released together on
// every way out.
struct SignalLoop {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  guint on_int = g_unix_signal_add(SIGINT, quit_loop, loop);
  guint on_term = g_unix_signal_add(SIGTERM, quit_loop, loop);

  SignalLoop() = default;
  SignalLoop(const SignalLoop&) = delete;
  SignalLoop& operator=(const SignalLoop&) = delete;
  ~SignalLoop() {
    g_source_remove(on_int);
    g_source_remove(on_term);
    g_main_loop_unref(loop);
  }
};

std::string bridge_file_text(const Bridge& bridge) {
  JsonWriter w;
  w.begin_object()
      .field("url", bridge_open_url(bridge))
      .field("port", bridge_port(bridge))
      .field("token", bridge_token(bridge))
      .end_object();
  return w.take();
}

// Test shell only: the speech models come from a model host on this computer. The Medium
// archive is at "{host}/parakeet-v3-int8.tar.gz" with the given digest (or nowhere), the
// High-quality files under "{host}/quality/". Plain HTTP is allowed to 127.0.0.1 and
// nowhere else.
ModelSources serve_model_sources(bool test_shell) {
  ModelSources sources = default_model_sources();
  const char* host = std::getenv(std::string(kTestModelHostVariable).c_str());
  if (!test_shell || host == nullptr || *host == '\0') return sources;
  const char* digest = std::getenv(std::string(kTestModelDigestVariable).c_str());
  const char* no_archive = std::getenv(std::string(kTestModelNoArchiveVariable).c_str());
  sources.archive_urls.clear();
  if (no_archive == nullptr || *no_archive == '\0')
    sources.archive_urls.push_back(fmt::format("{}/parakeet-v3-int8.tar.gz", host));
  sources.archive_sha256 = digest == nullptr ? "" : digest;
  sources.file_set_base_url = fmt::format("{}/quality", host);
  set_loopback_plain_http_for_testing(true);
  log_info(kLogMain, "Test shell: speech models come from {}", host);
  return sources;
}

// The port of the last launch, or 0 when none is known.
std::uint16_t last_serve_port(const fs::path& file) {
  auto text = read_regular_file(file, 16);
  if (!text) return 0;
  const std::string_view digits = trim(*text);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) return 0;
  return static_cast<std::uint16_t>(port);
}

void remember_serve_port(const fs::path& file, std::uint16_t port) {
  if (auto written = write_file_atomic(file, fmt::format("{}\n", port)); !written)
    log_warn(kLogMain, "Could not keep the port in {}: {}", file.string(), written.error().message);
}

}  // namespace

std::expected<fs::path, std::string> bridge_file_from_environment() {
  const char* variable = std::getenv(std::string(kBridgeFileVariable).c_str());
  if (variable == nullptr || *variable == '\0')
    return std::unexpected(
        fmt::format("Set {} to the file that should receive the bridge's address and key", kBridgeFileVariable));
  std::error_code ec;
  const fs::path file = fs::absolute(variable, ec);
  if (ec) return std::unexpected(fmt::format("{} names no usable path: {}", kBridgeFileVariable, os_error_text(ec)));
  if (is_existing_folder(file))
    return std::unexpected(fmt::format("{} names a folder, not a file: {}", kBridgeFileVariable, file.string()));
  if (!is_existing_folder(file.parent_path()))
    return std::unexpected(fmt::format("The folder of {} does not exist: {}", kBridgeFileVariable,
                                       file.parent_path().string()));
  return file;
}

int run_serve(const std::shared_ptr<AppState>& state, const fs::path& bridge_file, bool test_shell) {
  // First, so that a signal during the set-up below waits for the loop instead of
  // ending the process halfway.
  std::optional<SignalLoop> signals(std::in_place);

  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);

  // The meetings folders, the recording folder and those of stored meetings.
  const fs::path port_file = log_dir() / kServePortFileName;
  BridgeOptions options{.assets = embedded_page_assets(),
                        .playback_folders = setup_playback_folders(*state),
                        .preferred_port = last_serve_port(port_file),
                        .door_text = std::string(kServeDoorText)};
  const std::uint16_t preferred_port = options.preferred_port;
  auto bridge = start_bridge(dispatcher, std::move(options));
  if (!bridge) {
    log_error(kLogMain, "{}", bridge.error());
    return 1;
  }
  if (bridge_port(*bridge) != preferred_port) remember_serve_port(port_file, bridge_port(*bridge));
  // The bodies emit through the bridge, so they are registered once it exists; no
  // message arrives before the main loop runs.
  Shell shell = bridge_shell(*bridge);
  shell.launch_uri = launch_default_handler;
  const CommandContext context{.shell = std::move(shell),
                               .state = state,
                               .download_registry = state->download_registry,
                               .model_sources = serve_model_sources(test_shell)};
  auto registered = register_commands(dispatcher, context);
  if (registered) {
    if (test_shell) {
      auto test = make_test_shell(context.shell);
      registered = register_shell_service_commands(dispatcher, test_shell_services(test));
      if (registered) registered = register_test_shell_commands(dispatcher, test);
    } else {
      registered = register_shell_service_commands(dispatcher, absent_shell_services());
    }
  }
  if (!registered) {
    log_error(kLogMain, "{}", registered.error());
    stop_bridge(*bridge);
    return 1;
  }
  // Before the bridge file says the page may connect.
  const BackgroundWork background = start_background_work(state, runtime, context.shell);
  if (auto written = write_file_atomic(bridge_file, bridge_file_text(*bridge)); !written) {
    log_error(kLogMain, "Could not write the bridge file {}: {}", bridge_file.string(), written.error().message);
    stop_bridge(*bridge);
    stop_background_work(background);
    shutdown_runtime(runtime, kShutdownWait);
    return 1;
  }
  log_info(kLogMain, "Serving the page at {}/; open the \"url\" in {} in a browser on this computer",
           bridge_origin(*bridge), bridge_file.string());

  g_main_loop_run(signals->loop);
  // Released before the shutdown below, which may take seconds.
  signals.reset();

  log_info(kLogMain, "Stopping the bridge");
  stop_bridge(*bridge);
  std::error_code ignored;
  fs::remove(bridge_file, ignored);
  finish_at_exit(*state, background, runtime, 0);
  return 0;
}

}  // namespace tovalmie
