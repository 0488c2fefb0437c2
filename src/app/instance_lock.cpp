#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "app/startup.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/paths.h"

namespace tovalmie {

std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(const std::filesystem::path& data_dir) {
  const auto fail = [&](std::string reason) {
    return std::unexpected(InstanceLockError{
        .held_elsewhere = false,
        .text = fmt::format("Could not take the instance lock in {}: {}", data_dir.string(), reason)});
  };
  if (auto made = ensure_private_dir(data_dir); !made) return fail(made.error());
  InstanceLock lock{.fd = {}, .path = data_dir / kInstanceLockFileName};
  lock.fd = UniqueFd(::open(lock.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd.fd < 0) return fail(last_os_error_text());
  int result = 0;
  do {
    result = ::flock(lock.fd.fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == EWOULDBLOCK)
      return std::unexpected(InstanceLockError{.held_elsewhere = true, .text = std::string(kAlreadyRunningText)});
    return fail(last_os_error_text());
  }
  return lock;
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
