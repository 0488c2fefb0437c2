// Program entry: the command line, logging, then the desktop program (no options) or,
// with --serve, the page through the loopback bridge until SIGINT or SIGTERM. "--help",
// "--version", a refused command line and a --serve without its bridge file answer
// before anything starts, is created or is logged.
//
//   tovalmie                       the desktop window, tray and shell services
//   tovalmie --serve               headless: the page for a browser (see app/serve.h)
//   tovalmie --serve --test-shell  tests only: with the scriptable test shell
//   tovalmie --test-page=DIR       tests only: the desktop with the page's files from DIR
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "app/command_line.h"
#include "app/instance_lock.h"
#include "app/serve.h"
#include "shell/desktop.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/version.h"

int main(int argc, char** argv) {
  using namespace tovalmie;
  // A closed standard output must not end the process on the next log line: the
  // write then fails with EPIPE, which the log sink reports and survives.
  std::signal(SIGPIPE, SIG_IGN);
  // The soft descriptor limit (often 1,024) is a convention, not a need: the bridge's
  // connections, the library and the audio files all draw on it.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }

  const auto mode = parse_command_line(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
  if (!mode) {
    std::fprintf(stderr, "tovalmie: %s\nTry 'tovalmie --help'.\n", mode.error().c_str());
    return kUsageExitCode;
  }
  if (mode->mode == RunMode::Help || mode->mode == RunMode::Version) {
    const std::string text = mode->mode == RunMode::Help ? usage_text() : version_text() + "\n";
    return std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
  }
  // --serve needs somewhere to hand its address to; without it nothing is started.
  std::filesystem::path bridge_file;
  if (mode->mode == RunMode::Serve) {
    auto file = bridge_file_from_environment();
    if (!file) {
      std::fprintf(stderr, "tovalmie: %s\nTry 'tovalmie --help'.\n", file.error().c_str());
      return kUsageExitCode;
    }
    bridge_file = *file;
  }

  // Logging comes first, so that every later start-up step is recorded.
  if (auto installed = install_logging(log_dir()); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 101;
  }
  log_info(kLogMain, "{} {} starting", kProductName, kAppVersion);

  if (mode->mode == RunMode::Desktop) {
    DesktopOptions desktop;
    if (mode->test_page_dir) desktop.test_page_dir = *mode->test_page_dir;
    return run_desktop(desktop);
  }

  auto started = start_locked_application();
  if (!started) return started.error();
  return run_serve(started->state, bridge_file, mode->test_shell);
}
