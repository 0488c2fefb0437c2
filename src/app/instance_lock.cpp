#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "app/startup.h"
#include "model_manager/sha256.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/paths.h"

namespace tovalmie {

namespace {

namespace fs = std::filesystem;

// A fallback folder counts only when it is the user's own: anyone may have made that
// name in /tmp first.
std::expected<void, std::string> ensure_own_private_dir(const fs::path& dir) {
  if (auto made = ensure_private_dir(dir); !made) return made;
  struct stat status {};
  if (::lstat(dir.c_str(), &status) != 0) return std::unexpected(last_os_error_text());
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
    return std::unexpected(fmt::format("{} is not a private folder of this user", dir.string()));
  return {};
}

enum class Taken { Yes, HeldElsewhere, Failed };

// Opens `path` with `flags` (links refused where they say so) and locks it without
// waiting into `held`; `reason` gets the OS error of a failure.
Taken take_lock(const fs::path& path, int flags, UniqueFd& held, std::string& reason) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
  if (fd.fd < 0) {
    reason = last_os_error_text();
    return Taken::Failed;
  }
  int result = 0;
  do {
    result = ::flock(fd.fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == EWOULDBLOCK) return Taken::HeldElsewhere;
    reason = last_os_error_text();
    return Taken::Failed;
  }
  held = std::move(fd);
  return Taken::Yes;
}

constexpr int kLockFileFlags = O_RDWR | O_CREAT | O_NOFOLLOW;

}  // namespace

std::vector<fs::path> instance_lock_fallbacks() {
  std::vector<fs::path> dirs;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') dirs.push_back(fs::path(runtime) / "tovalmie");
  dirs.push_back(fs::path(fmt::format("/tmp/tovalmie-{}", ::geteuid())));
  return dirs;
}

fs::path instance_lock_path(const fs::path& lock_dir, const fs::path& data_dir) {
  // One spelling per folder where the system can tell: the data folder may not exist.
  std::error_code ec;
  fs::path library = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (ec) library = data_dir;
  return lock_dir / fmt::format("instance-{}.lock", sha256_hex(library.native()).substr(0, 32));
}

std::expected<InstanceLock, std::string> acquire_instance_lock(const fs::path& data_dir,
                                                               const std::vector<fs::path>& fallbacks) {
  InstanceLock lock;
  std::string failures;
  const auto note = [&](const fs::path& path, std::string_view reason) {
    failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ", path.string(), reason);
  };
  const auto try_at = [&](const fs::path& dir, const fs::path& path, bool own_folder_only) {
    std::string reason;
    auto made = own_folder_only ? ensure_own_private_dir(dir) : ensure_private_dir(dir);
    Taken taken = Taken::Failed;
    if (!made)
      reason = made.error();
    else
      taken = take_lock(path, kLockFileFlags, lock.fd, reason);
    if (taken == Taken::Yes) lock.path = path;
    if (taken == Taken::Failed) note(path, reason);
    return taken;
  };
  Taken taken = try_at(data_dir, data_dir / kInstanceLockFileName, false);
  // The folder itself too: a program that cannot open the file (something else at its
  // name, a file of another user, a full disk or a read-only mount) still opens this
  // library, and meets every other program here, whichever of the two each could take.
  if (taken != Taken::HeldElsewhere) {
    std::string reason;
    const Taken folder = take_lock(data_dir, O_RDONLY | O_DIRECTORY, lock.folder, reason);
    if (folder == Taken::HeldElsewhere) taken = Taken::HeldElsewhere;
    if (folder == Taken::Yes && taken == Taken::Failed) {
      taken = Taken::Yes;
      lock.path = data_dir;
    }
    if (folder == Taken::Failed) note(data_dir, reason);
  }
  for (std::size_t i = 0; taken == Taken::Failed && i < fallbacks.size(); ++i)
    taken = try_at(fallbacks[i], instance_lock_path(fallbacks[i], data_dir), true);
  if (taken == Taken::HeldElsewhere) return std::unexpected(std::string(kAlreadyRunningText));
  if (taken == Taken::Failed)
    log_warn(kLogMain, "Running without the instance lock for {}: {}", data_dir.string(), failures);
  return lock;
}

std::expected<LockedApplication, int> start_locked_application() {
  // Before the library is opened: two processes must never write one library.
  auto lock = acquire_instance_lock(app_data_dir());
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().c_str());
    return std::unexpected(1);
  }
  auto state = start_application();
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return std::unexpected(101);
  }
  return LockedApplication{.lock = std::move(*lock), .state = std::move(*state)};
}

}  // namespace tovalmie
