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

// The shared fallback's folder counts only when it is the user's own: anyone may have
// made that name in /tmp first.
std::expected<void, std::string> ensure_own_private_dir(const fs::path& dir) {
  if (auto made = ensure_private_dir(dir); !made) return made;
  struct stat status {};
  if (::lstat(dir.c_str(), &status) != 0) return std::unexpected(last_os_error_text());
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
    return std::unexpected(fmt::format("{} is not a private folder of this user", dir.string()));
  return {};
}

// The folders the lock may live in, in the order tried.
std::vector<fs::path> lock_dirs() {
  std::vector<fs::path> dirs;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') dirs.push_back(fs::path(runtime) / "tovalmie");
  dirs.push_back(fs::path(fmt::format("/tmp/tovalmie-{}", ::geteuid())));
  return dirs;
}

}  // namespace

fs::path instance_lock_path(const fs::path& lock_dir, const fs::path& data_dir) {
  // One spelling per folder where the system can tell: the data folder may not exist.
  std::error_code ec;
  fs::path library = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (ec) library = data_dir;
  return lock_dir / fmt::format("instance-{}.lock", sha256_hex(library.native()).substr(0, 32));
}

std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(const fs::path& data_dir) {
  std::string failures;
  for (const fs::path& dir : lock_dirs()) {
    const fs::path path = instance_lock_path(dir, data_dir);
    const auto note = [&](std::string_view reason) {
      failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ", path.string(), reason);
    };
    if (auto made = ensure_own_private_dir(dir); !made) {
      note(made.error());
      continue;
    }
    InstanceLock lock{.fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)),
                      .path = path};
    if (lock.fd.fd < 0) {
      note(last_os_error_text());
      continue;
    }
    int result = 0;
    do {
      result = ::flock(lock.fd.fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return lock;
    if (errno == EWOULDBLOCK)
      return std::unexpected(InstanceLockError{.held_elsewhere = true, .text = std::string(kAlreadyRunningText)});
    note(last_os_error_text());
  }
  return std::unexpected(InstanceLockError{
      .held_elsewhere = false,
      .text = fmt::format("Could not take the instance lock for {}: {}", data_dir.string(), failures)});
}

std::expected<LockedApplication, int> start_locked_application() {
  // Before the library is opened: two processes must never write one library.
  auto lock = acquire_instance_lock(app_data_dir());
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().text.c_str());
    if (!lock.error().held_elsewhere) log_error(kLogMain, "{}", lock.error().text);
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
