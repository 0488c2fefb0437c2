// Program entry: logging, then the desktop program (no options) or, with --serve, the
// page through the loopback bridge until SIGINT or SIGTERM.
//
//   tovalmie                     the desktop window, tray and shell services
//   tovalmie --serve             headless: the page for a browser (see app/serve.h)
//   tovalmie --serve --test-shell  tests only: with the scriptable test shell
//   tovalmie --test-page=DIR     tests only: the desktop with the page's files from DIR
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "app/instance_lock.h"
#include "app/serve.h"
#include "shell/desktop.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/version.h"

namespace {

constexpr std::string_view kUsage = "Usage: tovalmie [--serve]\n";
constexpr std::string_view kTestPageOption = "--test-page=";

}  // namespace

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

  bool serve = false;
  bool test_shell = false;
  DesktopOptions desktop;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--serve") {
      serve = true;
    } else if (arg == "--test-shell") {
      test_shell = true;
    } else if (arg.starts_with(kTestPageOption) && arg.size() > kTestPageOption.size()) {
      desktop.test_page_dir = std::string(arg.substr(kTestPageOption.size()));
    } else {
      std::fprintf(stderr, "Unknown option %s\n%.*s", argv[i], static_cast<int>(kUsage.size()), kUsage.data());
      return 2;
    }
  }
  if (serve && desktop.test_page_dir) {
    std::fprintf(stderr, "--test-page belongs to the desktop program, not to --serve\n");
    return 2;
  }
  if (test_shell && !serve) {
    std::fprintf(stderr, "--test-shell belongs to --serve\n");
    return 2;
  }

  // Logging comes first, so that every later start-up step is recorded.
  if (auto installed = install_logging(log_dir()); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 101;
  }
  log_info(kLogMain, "{} {} starting", kProductName, kAppVersion);

  if (!serve) return run_desktop(desktop);

  auto started = start_locked_application();
  if (!started) return started.error();
  return run_serve(started->state, test_shell);
}
