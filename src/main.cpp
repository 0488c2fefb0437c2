// Program entry: the command line, logging, start-up, then (with --serve) the page
// through the loopback bridge until SIGINT or SIGTERM. The desktop shell takes over the
// plain start once it exists; until then a plain start only runs start-up. "--help",
// "--version" and a refused command line answer before anything starts or is logged.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <span>
#include <string>

#include "app/command_line.h"
#include "app/serve.h"
#include "app/startup.h"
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
  if (*mode == RunMode::Help || *mode == RunMode::Version) {
    const std::string text = *mode == RunMode::Help ? usage_text() : version_text() + "\n";
    return std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
  }

  // Logging comes first, so that every later start-up step is recorded.
  if (auto installed = install_logging(log_dir()); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 101;
  }
  log_info(kLogMain, "{} {} starting", kProductName, kAppVersion);

  auto state = start_application();
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 101;
  }
  if (*mode == RunMode::Serve) return run_serve(*state);
  return 0;
}
