// One running Tovalmie per library: the desktop program and `--serve` both hold this
// lock from before start-up opens the library until the process ends.
//
// The lock is an advisory `flock` on "instance-{key}.lock" (created 0600) in the user's
// runtime folder, "$XDG_RUNTIME_DIR/tovalmie" (made 0700), or, where that is not set or
// cannot be used, "/tmp/tovalmie-{uid}" (used only when it is the user's own folder,
// 0700). The key is taken from the data folder's path, so the lock is per user and per
// library: two processes with different data folders (tests on their own HOME) do not
// meet. It lives outside the data folder so that it can be taken even when the data
// folder cannot be made or written (a file in its place, a read-only or full disk):
// start-up then goes on without it and shows why. The kernel drops the lock when the
// process ends in any way, so a crash never leaves a stale lock, and the file itself is
// never removed. Child processes do not inherit the descriptor.
//
// Threads: call `acquire_instance_lock` once, on the main thread, before start-up.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/state.h"
#include "util/fs.h"

namespace tovalmie {

inline constexpr std::string_view kAlreadyRunningText = "Tovalmie is already running";

// Held for as long as the record lives (normally the whole process).
struct InstanceLock {
  UniqueFd fd;
  std::filesystem::path path;
};

struct InstanceLockError {
  // True when another process holds the lock; `text` is then `kAlreadyRunningText`.
  // False when the lock file could not be made or locked at all (`text` says why).
  bool held_elsewhere = false;
  std::string text;
};

// Takes the lock of the library in `data_dir` without waiting; nothing is made in
// `data_dir` itself.
std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(const std::filesystem::path& data_dir);

// Where the lock of the library in `data_dir` lives (see above); only computes it.
std::filesystem::path instance_lock_path(const std::filesystem::path& lock_dir, const std::filesystem::path& data_dir);

// What a shell starts with: the lock, then start-up (app/startup.h) on the data folder.
struct LockedApplication {
  InstanceLock lock;
  std::shared_ptr<AppState> state;
};

// Takes the lock and runs start-up. On failure the reason is on standard error (and in
// the log unless another Tovalmie holds the lock) and the error is the exit status: 1
// for the lock, 101 for start-up. Logging must be installed first. Main thread.
std::expected<LockedApplication, int> start_locked_application();

}  // namespace tovalmie
