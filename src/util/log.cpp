// The sink: one process-wide state behind one mutex. The state is never destroyed, so
// a line logged from a static destructor late in the exit still finds it.
#include "util/log.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fs.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/text.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

struct SinkState {
  std::mutex mutex;
  bool installed = false;
  LogSinkConfig config;
  int file_fd = -1;
  // Bytes in the file as this sink counts them; only kept for a regular file (a
  // device such as /dev/full has no size to limit and must never be deleted).
  std::uint64_t file_size = 0;
  bool regular_file = false;
};

SinkState& sink() {
  static SinkState* state = new SinkState();
  return *state;
}

void close_file(SinkState& s) {
  if (s.file_fd >= 0) ::close(s.file_fd);
  s.file_fd = -1;
  s.file_size = 0;
  s.regular_file = false;
}

// Opens the file for appending; `fresh` deletes it first and begins an empty one.
// Returns 0 or the errno of the failed step.
int open_file(SinkState& s, bool fresh) {
  close_file(s);
  const char* path = s.config.file.c_str();
  if (fresh) ::unlink(path);  // a failed delete still ends in an emptied file below
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : 0);
  const int fd = ::open(path, flags, 0600);
  if (fd < 0) return errno;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  s.file_fd = fd;
  s.regular_file = S_ISREG(st.st_mode);
  s.file_size = s.regular_file ? static_cast<std::uint64_t>(st.st_size) : 0;
  return 0;
}

void report_failure(const SinkState& s, int err) {
  const std::string text = "Failed to write log: " + os_error_text(err) + "\n";
  std::size_t written = 0;
  write_all(s.config.stderr_fd, text, written);
}

// Control characters escaped; everything else, ill-formed bytes included, as it is.
std::string escape_controls(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 8);
  for (std::size_t pos = 0; pos < message.size();) {
    const Utf8Unit unit = decode_utf8_at(message, pos);
    if (unit.valid && is_control(unit.value)) {
      switch (unit.value) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(unit.value));
      }
    } else {
      out.append(message.substr(pos, unit.length));
    }
    pos += unit.length;
  }
  return out;
}

bool has_controls(std::string_view message) {
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto b = static_cast<unsigned char>(message[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // C1 controls are U+0080-009F: C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < message.size()) {
      const auto next = static_cast<unsigned char>(message[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

void write_to_file(SinkState& s, std::string_view line) {
  if (s.file_fd < 0) {
    // An earlier replacement failed; try the file again for this line.
    if (int err = open_file(s, false); err != 0) return report_failure(s, err);
  }
  if (s.regular_file && s.file_size > 0 && s.file_size + line.size() > s.config.max_file_bytes) {
    if (int err = open_file(s, true); err != 0) return report_failure(s, err);
  }
  std::size_t written = 0;
  const int err = write_all(s.file_fd, line, written);
  if (s.regular_file) s.file_size += written;
  if (err != 0) report_failure(s, err);
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "INFO";
}

std::expected<void, std::string> install_logging(const fs::path& dir) {
  if (auto made = ensure_private_dir(dir); !made)
    return std::unexpected(fmt::format("Could not create the log folder {}: {}", dir.string(), made.error()));
  LogSinkConfig config;
  config.file = dir / kLogFileName;
  return install_log_sink(std::move(config));
}

std::expected<void, std::string> install_log_sink(LogSinkConfig config) {
  SinkState& s = sink();
  std::lock_guard lock(s.mutex);
  close_file(s);
  s.installed = false;
  s.config = std::move(config);
  if (!s.config.now) s.config.now = now_utc;

  int err = open_file(s, false);
  if (err == 0 && s.regular_file && s.file_size >= s.config.max_file_bytes) err = open_file(s, true);
  if (err != 0) {
    close_file(s);
    return std::unexpected(fmt::format("Could not open the log file {}: {}", s.config.file.string(), os_error_text(err)));
  }
  s.installed = true;
  return {};
}

void uninstall_log_sink() {
  SinkState& s = sink();
  std::lock_guard lock(s.mutex);
  close_file(s);
  s.installed = false;
  s.config = LogSinkConfig{};
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_level_enabled(level)) return;
  std::string cut;
  if (message.size() > kMaxLogMessageBytes) {
    const std::string_view kept = cut_bytes(message, kMaxLogMessageBytes);
    cut = fmt::format("{}… ({} more bytes)", kept, message.size() - kept.size());
    message = cut;
  }
  const std::string escaped = has_controls(message) ? escape_controls(message) : std::string();
  const std::string_view body = escaped.empty() ? message : std::string_view(escaped);

  SinkState& s = sink();
  std::lock_guard lock(s.mutex);
  // The time is taken under the lock so that stamps never go backwards in the file.
  const UtcTime now = s.config.now ? s.config.now() : now_utc();
  const std::string line =
      fmt::format("{}[{}][{}] {}\n", format_local(now, "[%Y-%m-%d][%H:%M:%S]"), log_level_name(level), target, body);

  std::size_t written = 0;
  if (int err = write_all(s.config.stdout_fd, line, written); err != 0) report_failure(s, err);
  if (s.installed) write_to_file(s, line);
}

}  // namespace tovalmie
