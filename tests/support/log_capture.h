// Captures log lines for one test: installs a sink on a temporary file (standard output
// discarded) and removes it when the test ends.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/log.h"

namespace tovalmie::testing {

class LogCapture {
 public:
  LogCapture() : null_fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    LogSinkConfig config;
    config.file = dir_ / "tovalmie.log";
    config.stdout_fd = null_fd_;
    config.stderr_fd = null_fd_;
    installed_ = install_log_sink(std::move(config)).has_value();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    uninstall_log_sink();
    if (null_fd_ >= 0) ::close(null_fd_);
  }

  bool installed() const { return installed_; }
  // Everything logged so far ("" before the first line).
  std::string text() const { return read_file(dir_ / "tovalmie.log").value_or(""); }
  // How many times `needle` occurs in what was logged.
  std::size_t count(std::string_view needle) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  int null_fd_;
  bool installed_ = false;
};

}  // namespace tovalmie::testing
