#include "util/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "util/os_error.h"
#include "util/random.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

// Temporary files are ".tovalmie-" + six random letters and digits + ".tmp": a name no
// other program gives its files, so the leftovers of a killed save can be told apart.
constexpr std::string_view kTempPrefix = ".tovalmie-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempRandomChars = 6;
// Names tried before giving up when every drawn name exists already; with 62^6 names
// this only ends a loop that could otherwise never stop.
constexpr int kTempNameAttempts = 100;
// Symbolic links followed at an export's target before giving up (the kernel's own
// limit on a path is 40).
constexpr int kMaxLinkHops = 40;

std::string temp_name() {
  return fmt::format("{}{}{}", kTempPrefix, random_alphanumeric(kTempRandomChars), kTempSuffix);
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::string at_path(int err, const fs::path& path) {
  return fmt::format("{} at path \"{}\"", os_error_text(err), path.string());
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd >= 0) ::close(fd);
}

int UniqueFd::close_now() {
  if (fd < 0) return 0;
  const int rc = ::close(std::exchange(fd, -1));
  return rc == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress and no error: do not spin
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

AtomicWriteError atomic_error(AtomicWriteStep step, int err, const fs::path& path) {
  return {.step = step, .message = at_path(err, path), .os_error = os_error_text(err)};
}

// Where filling the temporary file failed: the errno and the file it concerned.
struct FillFailure {
  int err = 0;
  fs::path path;
};

// How a replacement treats the file it writes.
struct ReplaceRules {
  // An unnamed file (O_TMPFILE) where the file system has them: nothing to leave behind.
  bool unnamed = false;
  // Follow a symbolic link at the target and replace what it points to.
  bool follow_links = false;
  // The replaced file's mode, or 0666 less the umask for a new file; else 0600.
  bool user_mode = false;
  // With `user_mode`: the mode of a new file instead (a copy takes its source's).
  std::optional<mode_t> new_file_mode;
};

// The file the new content goes to before it takes the target's place. `name` is empty
// for an unnamed file.
struct StagedFile {
  UniqueFd file;
  fs::path name;
};

// Whether an unnamed file can be given a name later: through /proc, which a chroot or
// a container may lack.
bool can_link_unnamed_files() {
  static const bool proc_there = ::access("/proc/self/fd", X_OK) == 0;
  return proc_there;
}

std::expected<StagedFile, AtomicWriteError> stage_file(const fs::path& folder, const ReplaceRules& rules) {
  const mode_t mode = rules.user_mode ? 0666 : 0600;  // less the umask
  if (rules.unnamed && can_link_unnamed_files()) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) return StagedFile{UniqueFd(fd), {}};
    // File systems (and old kernels) without unnamed files say so in these ways; any
    // other failure would meet a named file too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return std::unexpected(atomic_error(AtomicWriteStep::Create, errno, folder));
  }
  fs::path temp;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    temp = folder / temp_name();
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return StagedFile{UniqueFd(fd), temp};
    if (errno != EEXIST) return std::unexpected(atomic_error(AtomicWriteStep::Create, errno, temp));
  }
  return std::unexpected(atomic_error(AtomicWriteStep::Create, EEXIST, temp));
}

// Gives the complete unnamed file the target's name. A missing target is linked in one
// step; an existing one can only be replaced by a rename, so the file is first linked
// under a temporary name beside it (the one moment a kill can leave a file behind).
std::expected<void, AtomicWriteError> publish_unnamed(StagedFile& staged, const fs::path& target) {
  const std::string proc = fmt::format("/proc/self/fd/{}", staged.file.fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  if (errno != EEXIST) return std::unexpected(atomic_error(AtomicWriteStep::Rename, errno, target));
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const fs::path temp = target.parent_path() / temp_name();
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(atomic_error(AtomicWriteStep::Rename, errno, target));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return std::unexpected(atomic_error(AtomicWriteStep::Rename, err, target));
    }
    return {};
  }
  return std::unexpected(atomic_error(AtomicWriteStep::Rename, EEXIST, target));
}

// The staged file beside `target`, filled by `fill` (none on success), flushed and put
// in the target's place.
template <typename Fill>
std::expected<void, AtomicWriteError> replace_atomically(const fs::path& target, Fill fill, ReplaceRules rules = {}) {
  std::error_code ec;
  fs::path absolute = target.is_absolute() ? target : fs::absolute(target, ec);
  if (ec) return std::unexpected(AtomicWriteError{AtomicWriteStep::Create, os_error_text(ec), os_error_text(ec)});
  if (rules.follow_links) absolute = follow_final_links(absolute);
  fs::path folder = absolute.parent_path();

  // The mode of the file being replaced, kept where the rules ask for it, or the one
  // they give a new file.
  std::optional<mode_t> replaced_mode;
  struct stat existing{};
  if (rules.user_mode && ::stat(absolute.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    replaced_mode = existing.st_mode & 07777;
  else if (rules.user_mode)
    replaced_mode = rules.new_file_mode;

  auto staged = stage_file(folder, rules);
  if (!staged) return std::unexpected(std::move(staged.error()));
  UniqueFd& file = staged->file;
  const fs::path& temp = staged->name;
  const fs::path& shown = temp.empty() ? folder : temp;  // what error texts name
  auto fail = [&](AtomicWriteError error) {
    if (file.fd >= 0) file.close_now();
    if (!temp.empty()) ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };

  if (std::optional<FillFailure> failed = fill(file.fd, shown))
    return fail(atomic_error(AtomicWriteStep::Write, failed->err, failed->path));
  if (replaced_mode && ::fchmod(file.fd, *replaced_mode) != 0)
    return fail(atomic_error(AtomicWriteStep::Write, errno, shown));
  if (int err = fsync_retrying(file.fd); err != 0) return fail(atomic_error(AtomicWriteStep::Sync, err, shown));

  if (temp.empty()) {
    // Linked through its descriptor, so while it is still open; its content was synced.
    auto published = publish_unnamed(*staged, absolute);
    file.close_now();
    if (!published) {
      const std::string os_error = published.error().os_error;
      return fail(AtomicWriteError{AtomicWriteStep::Rename, os_error, os_error});
    }
  } else {
    if (int err = file.close_now(); err != 0) return fail(atomic_error(AtomicWriteStep::Sync, err, temp));
    if (::rename(temp.c_str(), absolute.c_str()) != 0) {
      const int err = errno;
      return fail(AtomicWriteError{AtomicWriteStep::Rename, os_error_text(err), os_error_text(err)});
    }
  }

  // The content is in place; flushing the folder makes the rename durable.
  sync_folder(folder);
  return {};
}

std::optional<FillFailure> write_bytes_to(int fd, const fs::path& temp, std::string_view bytes) {
  std::size_t written = 0;
  if (int err = write_all(fd, bytes, written); err != 0) return FillFailure{err, temp};
  return std::nullopt;
}

// Copies the regular file `source` in pieces (a one-hour track is hundreds of
// megabytes) into the staged file.
std::expected<void, AtomicWriteError> copy_into_place(const fs::path& source, const fs::path& target,
                                                      ReplaceRules rules) {
  UniqueFd input(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (input.fd < 0) return std::unexpected(atomic_error(AtomicWriteStep::Create, errno, source));
  struct stat st{};
  if (::fstat(input.fd, &st) != 0) return std::unexpected(atomic_error(AtomicWriteStep::Create, errno, source));
  if (!S_ISREG(st.st_mode)) return std::unexpected(atomic_error(AtomicWriteStep::Create, EINVAL, source));
  // A new copy is as private as its source: a 0600 track gives a 0600 copy.
  rules.new_file_mode = st.st_mode & 0777;
  return replace_atomically(
      target,
      [&](int fd, const fs::path& temp) -> std::optional<FillFailure> {
        char buffer[256 * 1024];
        for (;;) {
          const ssize_t n = ::read(input.fd, buffer, sizeof buffer);
          if (n < 0) {
            if (errno == EINTR) continue;
            return FillFailure{errno, source};
          }
          if (n == 0) break;
          if (auto failed = write_bytes_to(fd, temp, std::string_view(buffer, static_cast<std::size_t>(n))))
            return failed;
        }
        return std::nullopt;
      },
      rules);
}

constexpr ReplaceRules kExportRules{.unnamed = true, .follow_links = true, .user_mode = true, .new_file_mode = {}};

}  // namespace

void sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) fsync_retrying(dir.fd);
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

fs::path follow_final_links(const fs::path& path) {
  fs::path current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(current, ec);
    if (ec || !fs::is_symlink(status)) return current;
    const fs::path next = fs::read_symlink(current, ec);
    if (ec) return current;
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return current;  // a loop: the write then fails on the link itself
}

std::expected<void, AtomicWriteError> write_file_atomic(const fs::path& target, std::string_view bytes) {
  return replace_atomically(
      target, [bytes](int fd, const fs::path& temp) { return write_bytes_to(fd, temp, bytes); });
}

std::expected<void, AtomicWriteError> write_export_file(const fs::path& target, std::string_view bytes) {
  return replace_atomically(
      target, [bytes](int fd, const fs::path& temp) { return write_bytes_to(fd, temp, bytes); }, kExportRules);
}

std::expected<void, AtomicWriteError> copy_export_file(const fs::path& source, const fs::path& target) {
  return copy_into_place(source, target, kExportRules);
}

bool is_atomic_write_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempRandomChars + kTempSuffix.size() || !name.starts_with(kTempPrefix) ||
      !name.ends_with(kTempSuffix))
    return false;
  for (char c : name.substr(kTempPrefix.size(), kTempRandomChars))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

namespace {

std::chrono::system_clock::time_point time_point_of(const timespec& time) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

}  // namespace

std::chrono::system_clock::time_point file_stamp_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return time_point_of(now);
}

std::size_t remove_atomic_write_leftovers(const fs::path& folder,
                                          std::chrono::system_clock::time_point written_before) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_atomic_write_temp_name(name)) continue;
    // lstat: a link named like a leftover is not ours, and is kept.
    struct stat info{};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (time_point_of(info.st_mtim) >= written_before) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

// Appends what `fd` holds to `out`. False inside when more than `max_bytes` would be
// held; an error (errno set) when a read fails.
static std::expected<bool, std::monostate> read_to_end(int fd, std::string& out, std::size_t max_bytes) {
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::monostate{});
    }
    if (n == 0) return true;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::unexpected(last_os_error_text());
  struct stat st{};
  std::string out;
  if (::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  if (!read_to_end(file.fd, out, std::numeric_limits<std::size_t>::max())) return std::unexpected(last_os_error_text());
  return out;
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return std::unexpected(last_os_error_text());
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotARegularFile));
  const auto too_large = [&] { return std::unexpected(fmt::format("Larger than {} bytes", max_bytes)); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  // The file may grow while it is read.
  const auto read = read_to_end(file.fd, out, max_bytes);
  if (!read) return std::unexpected(last_os_error_text());
  if (!*read) return too_large();

  return out;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.fd < 0) return std::unexpected(last_os_error_text());
  std::size_t written = 0;
  if (int err = write_all(file.fd, bytes, written); err != 0) return std::unexpected(os_error_text(err));
  if (int err = file.close_now(); err != 0) return std::unexpected(os_error_text(err));
  return {};
}

}  // namespace tovalmie
