// Program entry: logging, start-up, then (with --serve) the page through the loopback
// bridge until SIGINT or SIGTERM. The desktop shell takes over the plain start once it
// exists; until then a plain start only runs start-up.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string_view>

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
  if (argc == 2 && std::string_view(argv[1]) == "--serve") return run_serve(*state);
  return 0;
}
