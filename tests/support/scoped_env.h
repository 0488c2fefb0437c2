// Sets (or unsets) an environment variable for one scope and restores it after.
// Changing TZ also re-reads the time zone. CTest runs each test in its own process,
// so a test may change the environment freely; this only keeps tests tidy when run
// together in one binary.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tovalmie::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { apply(old_); }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
    if (name_ == "TZ") ::tzset();
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tovalmie::testing
