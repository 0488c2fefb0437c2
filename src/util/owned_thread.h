// A thread that its owner may drop without a join: it is then detached and ends on its
// own, so it must own everything it touches. Moving hands the thread over; assigning
// over a running one detaches that one first.
#pragma once

#include <thread>
#include <utility>

namespace tovalmie {

class OwnedThread {
 public:
  OwnedThread() = default;
  // Starts the thread; throws std::system_error when the system refuses it.
  template <typename F, typename... Args>
  explicit OwnedThread(F&& function, Args&&... args)
      : thread_(std::forward<F>(function), std::forward<Args>(args)...) {}
  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
      detach_if_running();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~OwnedThread() { detach_if_running(); }

  // Started and neither joined, taken nor detached.
  bool running() const { return thread_.joinable(); }
  // The thread itself, for a join or another owner; this owner is empty afterwards.
  std::thread take() { return std::move(thread_); }

 private:
  void detach_if_running() {
    if (thread_.joinable()) thread_.detach();
  }
  std::thread thread_;
};

}  // namespace tovalmie
