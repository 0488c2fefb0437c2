// Log lines go nowhere during a benchmark: their cost still counts, their text would
// only bury the table.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "util/log.h"

namespace tovalmie {

inline void quiet_logging() {
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  LogSinkConfig config;
  config.file = "/dev/null";
  config.stdout_fd = null_fd;
  if (!install_log_sink(std::move(config))) std::fprintf(stderr, "could not silence logging\n");
}

}  // namespace tovalmie
