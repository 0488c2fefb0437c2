// Two growing thread pools. A submitted job is matched with an idle thread when there
// are more idle threads than jobs waiting; otherwise a new thread starts (up to the
// limit). Counting waiting jobs against idle threads, both under the pool's lock,
// means no job waits behind a thread that another job has already claimed.
#include "core/runtime.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "util/log.h"

namespace tovalmie {

struct PoolState {
  std::string thread_name;  // at most 15 bytes (the kernel's limit)
  std::size_t max_threads = 1;
  std::chrono::milliseconds keep_alive{};

  std::mutex mutex;
  std::condition_variable work;      // a job was queued, or the pool stops
  std::condition_variable all_gone;  // the last thread ended
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t peak = 0;
  bool stopping = false;
};

namespace {

void worker_loop(std::shared_ptr<PoolState> pool) {
  pthread_setname_np(pthread_self(), pool->thread_name.c_str());
  std::unique_lock lock(pool->mutex);
  for (;;) {
    if (!pool->queue.empty()) {
      std::function<void()> job = std::move(pool->queue.front());
      pool->queue.pop_front();
      lock.unlock();
      run_logging_failure(job, "A background job");
      job = nullptr;  // the closure's captures die outside the lock too
      lock.lock();
      continue;
    }
    if (pool->stopping) break;
    ++pool->idle;
    const bool woken = pool->work.wait_for(lock, pool->keep_alive,
                                           [&] { return !pool->queue.empty() || pool->stopping; });
    --pool->idle;
    if (!woken) break;  // idle for keep_alive: this thread is not needed now
  }
  if (--pool->threads == 0) pool->all_gone.notify_all();
}

std::shared_ptr<PoolState> make_pool(std::string name, std::size_t max_threads, std::chrono::milliseconds keep_alive) {
  auto pool = std::make_shared<PoolState>();
  pool->thread_name = std::move(name);
  pool->max_threads = max_threads == 0 ? 1 : max_threads;
  pool->keep_alive = keep_alive;
  return pool;
}

void submit(const std::shared_ptr<PoolState>& pool, std::function<void()> job) {
  std::unique_lock lock(pool->mutex);
  if (pool->stopping) {
    lock.unlock();
    return;  // `job` is destroyed here, unrun
  }
  pool->queue.push_back(std::move(job));
  if (pool->queue.size() <= pool->idle) {
    pool->work.notify_one();
    return;
  }
  if (pool->threads >= pool->max_threads) return;  // waits for a busy thread
  try {
    std::thread(worker_loop, pool).detach();
  } catch (const std::system_error& e) {
    // The job stays queued for the threads there are; with none, nothing can run it.
    log_error(kLogMain, "Could not start a {} thread ({} running): {}", pool->thread_name, pool->threads, e.what());
    return;
  }
  ++pool->threads;
  if (pool->threads > pool->peak) pool->peak = pool->threads;
}

PoolCounts counts(const std::shared_ptr<PoolState>& pool) {
  std::lock_guard lock(pool->mutex);
  return {pool->threads, pool->idle, pool->peak, pool->queue.size()};
}

bool stop_pool(const std::shared_ptr<PoolState>& pool, std::chrono::steady_clock::time_point deadline) {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(pool->mutex);
  pool->stopping = true;
  dropped.swap(pool->queue);
  pool->work.notify_all();
  const bool ended = pool->all_gone.wait_until(lock, deadline, [&] { return pool->threads == 0; });
  lock.unlock();
  return ended;  // `dropped` dies here, outside the lock
}

}  // namespace

void run_logging_failure(const std::function<void()>& job, std::string_view what) {
  try {
    job();
  } catch (const std::exception& e) {
    log_error(kLogMain, "{} failed: {}", what, e.what());
  } catch (...) {
    log_error(kLogMain, "{} failed with an unknown exception", what);
  }
}

Runtime make_runtime(RuntimeOptions options) {
  return Runtime{
      .tasks = make_pool("tovalmie-task", options.max_task_threads, options.keep_alive),
      .blocking = make_pool("tovalmie-block", options.max_blocking_threads, options.keep_alive),
  };
}

void spawn_task(const Runtime& runtime, std::function<void()> job) { submit(runtime.tasks, std::move(job)); }

void spawn_blocking(const Runtime& runtime, std::function<void()> job) {
  submit(runtime.blocking, std::move(job));
}

PoolCounts task_pool_counts(const Runtime& runtime) { return counts(runtime.tasks); }
PoolCounts blocking_pool_counts(const Runtime& runtime) { return counts(runtime.blocking); }

bool shutdown_runtime(const Runtime& runtime, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Tasks first: they are the ones that hand work to the blocking pool.
  const bool tasks_ended = stop_pool(runtime.tasks, deadline);
  const bool blocking_ended = stop_pool(runtime.blocking, deadline);
  return tasks_ended && blocking_ended;
}

}  // namespace tovalmie
