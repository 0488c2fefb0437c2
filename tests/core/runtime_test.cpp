#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tovalmie {
namespace {

using namespace std::chrono_literals;

// A latch with a deadline, so a broken pool fails the test instead of hanging it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return open; });
  }
};

// Counts finished jobs; shutdown drops what is still queued, so tests wait here first.
struct Finished {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
    cv.notify_all();
  }
  bool wait_for(int n, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return count >= n; });
  }
};

TEST(Runtime, TwentyWorkersWaitingForALaterJobAllFinish) {
  Runtime runtime = make_runtime();
  Gate gate;
  Finished finished;
  std::atomic<int> timed_out = 0;
  for (int i = 0; i < 20; ++i) {
    spawn_blocking(runtime, [&] {
      if (!gate.wait()) ++timed_out;
      finished.add();
    });
  }
  // The job the twenty wait for comes last; a fixed pool smaller than 21 never runs it.
  spawn_blocking(runtime, [&] { gate.release(); });
  EXPECT_TRUE(finished.wait_for(20));
  ASSERT_TRUE(shutdown_runtime(runtime, 15s));
  EXPECT_EQ(timed_out.load(), 0);
  EXPECT_GE(blocking_pool_counts(runtime).peak_threads, 21u);
}

// A flood of commands (30 pages sending 64 each) queues beyond each pool's limit
// instead of starting a thread per command, and every job still runs.
TEST(Runtime, EachPoolIsBoundedAndQueuesBeyondItsLimit) {
  Runtime runtime = make_runtime();
  Gate gate;
  Finished finished;
  constexpr int kJobs = 300;
  for (int i = 0; i < kJobs; ++i) {
    spawn_task(runtime, [&] {
      gate.wait();
      finished.add();
    });
    spawn_blocking(runtime, [&] {
      gate.wait();
      finished.add();
    });
  }
  // Each new thread takes its first job from the queue once it runs.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       (task_pool_counts(runtime).queued > kJobs - kMaxTaskThreads ||
        blocking_pool_counts(runtime).queued > kJobs - kMaxBlockingThreads) &&
       std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(task_pool_counts(runtime).threads, kMaxTaskThreads);
  EXPECT_EQ(task_pool_counts(runtime).queued, kJobs - kMaxTaskThreads);
  EXPECT_EQ(blocking_pool_counts(runtime).threads, kMaxBlockingThreads);
  EXPECT_EQ(blocking_pool_counts(runtime).queued, kJobs - kMaxBlockingThreads);
  gate.release();
  EXPECT_TRUE(finished.wait_for(2 * kJobs));
  ASSERT_TRUE(shutdown_runtime(runtime, 15s));
  EXPECT_EQ(task_pool_counts(runtime).peak_threads, kMaxTaskThreads);
  EXPECT_EQ(blocking_pool_counts(runtime).peak_threads, kMaxBlockingThreads);
}

TEST(Runtime, TasksThatBlockDoNotStarveLaterTasks) {
  Runtime runtime = make_runtime();
  Gate gate;
  Finished finished;
  std::atomic<int> released = 0;
  for (int i = 0; i < 8; ++i)
    spawn_task(runtime, [&] {
      released += gate.wait() ? 1 : 0;
      finished.add();
    });
  spawn_task(runtime, [&] { gate.release(); });
  EXPECT_TRUE(finished.wait_for(8));
  ASSERT_TRUE(shutdown_runtime(runtime, 15s));
  EXPECT_EQ(released.load(), 8);
}

TEST(Runtime, ThreadsAreReusedAndRetireWhenIdle) {
  Runtime runtime = make_runtime({.max_task_threads = 4, .max_blocking_threads = 4, .keep_alive = 500ms});
  for (int round = 0; round < 50; ++round) {
    std::promise<void> done;
    spawn_blocking(runtime, [&] { done.set_value(); });
    done.get_future().wait();
    // The next job comes only once the thread is back waiting.
    while (blocking_pool_counts(runtime).idle_threads != 1) std::this_thread::yield();
  }
  // One job at a time: one thread serves them all.
  EXPECT_EQ(blocking_pool_counts(runtime).peak_threads, 1u);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (blocking_pool_counts(runtime).threads != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(blocking_pool_counts(runtime).threads, 0u);
}

TEST(Runtime, AtTheLimitJobsWaitForABusyThread) {
  Runtime runtime = make_runtime({.max_task_threads = 1, .max_blocking_threads = 2, .keep_alive = 1s});
  Gate gate;
  Finished started, finished;
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 2; ++i)
    spawn_blocking(runtime, [&] {
      started.add();
      gate.wait();
    });
  ASSERT_TRUE(started.wait_for(2));
  for (int i = 0; i < 5; ++i)
    spawn_blocking(runtime, [&, i] {
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      finished.add();
    });
  EXPECT_EQ(blocking_pool_counts(runtime).queued, 5u);
  EXPECT_EQ(blocking_pool_counts(runtime).threads, 2u);
  gate.release();
  ASSERT_TRUE(finished.wait_for(5));
  ASSERT_TRUE(shutdown_runtime(runtime, 5s));
  // Two threads share the tail, so only the set is fixed: every job ran once.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Runtime, AThrowingJobLeavesThePoolWorking) {
  Runtime runtime = make_runtime({.max_task_threads = 1, .max_blocking_threads = 1, .keep_alive = 1s});
  spawn_blocking(runtime, [] { throw std::runtime_error("boom"); });
  spawn_blocking(runtime, [] { throw 42; });
  std::promise<void> ran;
  spawn_blocking(runtime, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(shutdown_runtime(runtime, 5s));
}

TEST(Runtime, ShutdownDropsQueuedJobsAndRefusesNewOnes) {
  Runtime runtime = make_runtime({.max_task_threads = 1, .max_blocking_threads = 1, .keep_alive = 1s});
  Gate started, gate;
  std::atomic<int> ran = 0;
  spawn_blocking(runtime, [&] {
    started.release();
    gate.wait();
  });
  ASSERT_TRUE(started.wait());
  auto witness = std::make_shared<int>(0);
  spawn_blocking(runtime, [&, witness] { ++ran; });
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    gate.release();
  });
  EXPECT_TRUE(shutdown_runtime(runtime, 5s));
  releaser.join();
  spawn_blocking(runtime, [&] { ++ran; });
  spawn_task(runtime, [&] { ++ran; });
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(witness.use_count(), 1);  // the dropped closure was destroyed
}

}  // namespace
}  // namespace tovalmie
