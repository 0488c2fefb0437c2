// Program entry: start-up grows here issue by issue.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "app/serve.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/version.h"

int main(int argc, char** argv) {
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
  if (argc == 2 && std::string_view(argv[1]) == "--serve") return run_serve();
  return 0;
}
