// A monotonic clock that moves only when a test moves it, for code that takes a
// `Clock` (util/time.h). Safe to read from other threads while the test sets it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "util/time.h"

namespace tovalmie::testing {

class FakeClock {
 public:
  // Starts at `start()`, an arbitrary instant well after the steady clock's epoch.
  FakeClock() = default;

  MonoTime start() const { return kStart; }
  MonoTime now() const { return kStart + std::chrono::nanoseconds(offset_->load()); }

  // Sets the time to `start() + offset` (an offset may be negative).
  void set(std::chrono::nanoseconds offset) { offset_->store(offset.count()); }
  void advance(std::chrono::nanoseconds by) { offset_->fetch_add(by.count()); }

  Clock clock() const {
    Clock c;
    c.monotonic = [offset = offset_] { return kStart + std::chrono::nanoseconds(offset->load()); };
    return c;
  }

 private:
  static constexpr MonoTime kStart = MonoTime(std::chrono::hours(1000));
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace tovalmie::testing
