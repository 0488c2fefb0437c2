// One running Tovalmie per library: the desktop program and `--serve` both hold this
// lock from before start-up opens the library until the process ends.
//
// The lock is an advisory `flock` on "instance.lock" in the data folder (created 0600,
// the folder 0700 when missing), beside the library it guards: every program that
// opens this library meets there, whatever its environment (another runtime folder
// under su, sudo, ssh or cron; a home shared over the network). Two processes with
// different data folders (tests on their own HOME) do not meet. The data folder itself
// is locked as well: a program that cannot open the file (something else at its name, a
// file of another user, a full disk, a read-only mount) still opens the library, and
// meets the others at the folder. (A folder's lock does not reach across a network.)
//
// Only when the data folder cannot be locked at all (a file in its place, no
// permission) is the lock taken elsewhere, in the first of `instance_lock_fallbacks`
// that can be used, under a name made from the data folder's path; start-up then runs on
// a library in memory and shows why. When none can be used either (another user made
// the /tmp folder first), the program runs without the lock: there is no library on
// disk for two programs to share.
//
// The kernel drops the lock when the process ends in any way, so a crash never leaves a
// stale lock, and the file itself is never removed. Child processes do not inherit the
// descriptor.
//
// Threads: call `acquire_instance_lock` once, on the main thread, before start-up.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "util/fs.h"

namespace tovalmie {

inline constexpr std::string_view kInstanceLockFileName = "instance.lock";
inline constexpr std::string_view kAlreadyRunningText = "Tovalmie is already running";

// Held for as long as the record lives (normally the whole process). No descriptor and
// an empty path: the program runs without the lock.
struct InstanceLock {
  UniqueFd fd;      // the lock file's
  UniqueFd folder;  // the data folder's
  // The lock file, else the data folder when only that could be locked.
  std::filesystem::path path;
};

// "$XDG_RUNTIME_DIR/tovalmie" when that is set, then "/tmp/tovalmie-{uid}".
std::vector<std::filesystem::path> instance_lock_fallbacks();

// Takes the lock of the library in `data_dir` without waiting, in the data folder (its
// file and the folder itself), else in the first of `fallbacks` that is the user's own
// private folder (made 0700 when missing). Fails only when another process holds it:
// `kAlreadyRunningText`.
std::expected<InstanceLock, std::string> acquire_instance_lock(
    const std::filesystem::path& data_dir,
    const std::vector<std::filesystem::path>& fallbacks = instance_lock_fallbacks());

// The name of the lock of `data_dir` in the fallback folder `lock_dir`; only computes it.
std::filesystem::path instance_lock_path(const std::filesystem::path& lock_dir, const std::filesystem::path& data_dir);

// What a shell starts with: the lock, then start-up (app/startup.h) on the data folder.
struct LockedApplication {
  InstanceLock lock;
  std::shared_ptr<AppState> state;
};

// Takes the lock and runs start-up. On failure the reason is on standard error and the
// error is the exit status: 1 when another Tovalmie holds the lock, 101 for start-up.
// Logging must be installed first. Main thread.
std::expected<LockedApplication, int> start_locked_application();

}  // namespace tovalmie
