// Program entry: logging, start-up, the window-free set-up, then the main loop until
// SIGINT or SIGTERM.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/version.h"

namespace {

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  using namespace tovalmie;
  // A closed standard output must not end the process on the next log line: the
  // write then fails with EPIPE, which the log sink reports and survives.
  std::signal(SIGPIPE, SIG_IGN);

  // Logging comes first, so that every later start-up step is recorded.
  if (auto installed = install_logging(log_dir()); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 101;
  }
  log_info(kLogMain, "{} {} starting", kProductName, kAppVersion);

  // The signal sources exist before start-up runs: a signal that arrives meanwhile
  // waits for the loop instead of killing the process halfway through a repair.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const guint on_int = g_unix_signal_add(SIGINT, quit_loop, loop);
  const guint on_term = g_unix_signal_add(SIGTERM, quit_loop, loop);

  auto state = start_application();
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 101;
  }

  // Until the runtime's blocking pool is wired in, each background job gets a thread
  // of its own, joined before exit so none outlives the state it uses.
  std::vector<std::thread> background;
  start_background_work(*state, [&](std::function<void()> job) { background.emplace_back(std::move(job)); });

  g_main_loop_run(loop);
  g_source_remove(on_int);
  g_source_remove(on_term);
  g_main_loop_unref(loop);

  log_info(kLogMain, "Shutting down");
  for (std::thread& job : background) job.join();
  return 0;
}
