// The asynchronous runtime: a task pool for the asynchronous commands and background
// tasks, and a blocking pool for their workers (database, files, audio devices,
// transcription, downloads).
//
// Both pools grow on demand: a job that finds no idle thread gets a new one, up to the
// pool's limit, and a thread that stays idle for `keep_alive` ends. Several jobs block
// for minutes at once (a stop waiting for the processing slot, processing, an import,
// downloads), and some of them wait for a job queued after them; a small fixed pool
// would let the waiters starve the job they wait for. Task bodies here are ordinary
// functions that may block on their I/O too, hence the growing task pool. Past the
// limit, jobs wait in submission order. The limits stay far above what the page keeps
// running at once (a handful of commands, one processing, a few downloads) and far
// below what a flood of commands from several pages would otherwise start: each pool
// queues beyond its limit instead of starting a thread per command.
//
// A job that throws is caught and logged; the thread lives on. Callers that must
// answer someone (the dispatcher) catch for themselves first.
//
// Threads: every function may be called from any thread, also from inside a job.
// Nothing here touches the main loop; results go back through Shell::run_on_main.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace tovalmie {

inline constexpr std::size_t kMaxTaskThreads = 32;
inline constexpr std::size_t kMaxBlockingThreads = 32;

struct RuntimeOptions {
  std::size_t max_task_threads = kMaxTaskThreads;
  std::size_t max_blocking_threads = kMaxBlockingThreads;
  std::chrono::milliseconds keep_alive{10'000};
};

struct PoolState;

// Copies share the same pools. The pools live until `shutdown_runtime` and until the
// last copy is gone.
struct Runtime {
  std::shared_ptr<PoolState> tasks;
  std::shared_ptr<PoolState> blocking;
};

Runtime make_runtime(RuntimeOptions options = {});

// Runs `job` on the task pool. After shutdown the job is dropped unrun.
void spawn_task(const Runtime& runtime, std::function<void()> job);

// Runs `job` on the blocking pool. After shutdown the job is dropped unrun.
void spawn_blocking(const Runtime& runtime, std::function<void()> job);

// Threads alive and idle now, the most alive at once since the start, and jobs waiting,
// per pool (for tests and diagnostics).
struct PoolCounts {
  std::size_t threads = 0;
  std::size_t idle_threads = 0;
  std::size_t peak_threads = 0;
  std::size_t queued = 0;
};
PoolCounts task_pool_counts(const Runtime& runtime);
PoolCounts blocking_pool_counts(const Runtime& runtime);

// Runs `job`, catching what it throws and logging it as "{what} failed: ...". The
// pools and the main-thread queue run every job through here.
void run_logging_failure(const std::function<void()>& job, std::string_view what);

// Refuses new jobs, drops the queued ones (their closures are destroyed unrun) and
// waits up to `wait` for running jobs to end. Jobs still running then are left to end
// on their own; their threads hold what they use. Returns whether every thread ended.
// Must not be called from inside a job.
bool shutdown_runtime(const Runtime& runtime, std::chrono::milliseconds wait);

}  // namespace tovalmie
