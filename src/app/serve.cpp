// Headless start: runtime, dispatcher, bridge, the bridge file, then the main loop.
#include "app/serve.h"

#include <glib-unix.h>
#include <glib.h>

#include <fmt/format.h>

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
#include "util/paths.h"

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
// archive is at "{host}/parakeet-v3-int8.tar.gz" with the given digest, the High-quality
// files under "{host}/quality/". Plain HTTP is allowed to 127.0.0.1 and nowhere else.
ModelSources serve_model_sources(bool test_shell) {
  ModelSources sources = default_model_sources();
  const char* host = std::getenv(std::string(kTestModelHostVariable).c_str());
  if (!test_shell || host == nullptr || *host == '\0') return sources;
  const char* digest = std::getenv(std::string(kTestModelDigestVariable).c_str());
  sources.archive_urls = {fmt::format("{}/parakeet-v3-int8.tar.gz", host)};
  sources.archive_sha256 = digest == nullptr ? "" : digest;
  sources.file_set_base_url = fmt::format("{}/quality", host);
  set_loopback_plain_http_for_testing(true);
  log_info(kLogMain, "Test shell: speech models come from {}", host);
  return sources;
}

}  // namespace

int run_serve(const std::shared_ptr<AppState>& state, bool test_shell) {
  // First, so that a signal during the set-up below waits for the loop instead of
  // ending the process halfway.
  std::optional<SignalLoop> signals(std::in_place);

  const char* file_variable = std::getenv(std::string(kBridgeFileVariable).c_str());
  if (file_variable == nullptr || *file_variable == '\0') {
    log_error(kLogMain, "Set {} to the file that should receive the bridge's address and key", kBridgeFileVariable);
    return 1;
  }
  const fs::path bridge_file = fs::absolute(file_variable);

  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);

  // The meetings folders, the recording folder and those of stored meetings.
  BridgeOptions options{.assets = embedded_page_assets(), .playback_folders = setup_playback_folders(*state)};
  auto bridge = start_bridge(dispatcher, std::move(options));
  if (!bridge) {
    log_error(kLogMain, "{}", bridge.error());
    return 1;
  }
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
