/*
 * Makes the WAV tracks of an interrupted recording readable again and records the interruption in
 * the meetings table. The repair opens the folder, then the track relative to it, checks file type
 * and header, and corrects the sizes through that same descriptor; a missing or empty track is
 * written afresh instead. Marking a meeting repairs both tracks first and measures them
 * afterwards, because the durations come from the headers just corrected. Repair errors travel
 * upwards as finished sentences and end in the log.
 */
#include "recording/track_repair.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "audio/wav.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/os_error.h"

namespace tovalmie {

namespace {

constexpr std::string_view kInspectFailed = "Failed to inspect audio track {}: {}";
constexpr std::string_view kIncompleteHeader = "Interrupted audio track {} has an incomplete WAV header";
constexpr std::string_view kOpenFailed = "Failed to open interrupted audio {}: {}";
constexpr std::string_view kReadFailed = "Failed to inspect interrupted audio {}: {}";
constexpr std::string_view kUnsupportedHeader = "Interrupted audio track {} has an unsupported WAV header";
constexpr std::string_view kInvalidSampleSize = "Interrupted audio track {} has an invalid sample size";
constexpr std::string_view kRecoverFailed = "Failed to recover audio track {}: {}";
constexpr std::string_view kNotRegular = "Interrupted audio track {} is not a regular file in its meeting folder";

// The format arrives as a run-time value, so fmt cannot check it while compiling. A text with two
// placeholders needs the overload with `detail`; passed here, it would throw for the missing
// argument.
std::string failure(std::string_view format, const std::filesystem::path& path) {
  return fmt::format(fmt::runtime(format), path.string());
}

std::string failure(std::string_view format, const std::filesystem::path& path, std::string_view detail) {
  return fmt::format(fmt::runtime(format), path.string(), detail);
}

// Creates the writer and finalizes it at once with no samples between, which leaves just a header.
// Either step's error is wrapped with the path.
std::expected<void, std::string> write_empty_track(const std::filesystem::path& path) {
  auto writer = create_wav_writer(path, {.channels = 1, .sample_rate = kRecoveredTrackRate});
  if (!writer) return std::unexpected(failure(kRecoverFailed, path, writer.error()));
  if (auto done = finalize_wav_writer(*writer); !done) return std::unexpected(failure(kRecoverFailed, path, done.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> repair_interrupted_track(const std::filesystem::path& path) {
  // Only a regular file directly inside its folder is rewritten: no link is followed,
  // neither in the folder's place nor in the track's, so a planted link cannot make
  // the repair write a file elsewhere. Non-blocking, so a FIFO is refused, not waited on.
  const std::filesystem::path name = path.filename();
  // A path ending in a slash has an empty file name, and "/a/.." has "..": neither names an entry
  // inside the folder opened next.
  if (!path.is_absolute() || name.empty() || name == "." || name == "..")
    return std::unexpected(failure(kNotRegular, path));
  // O_NOFOLLOW guards only the last path component. Holding the folder open makes the later
  // `openat` look in this very folder, even if its path is renamed meanwhile.
  UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.fd < 0) {
    // Copied at once, since the `lstat` below may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return write_empty_track(path);  // fails, naming the missing folder
    struct stat link{};
    // The open's error alone need not tell a link from another non-folder, so the path is looked
    // at again to choose the message.
    if (::lstat(path.parent_path().c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return std::unexpected(failure(kNotRegular, path));
    return std::unexpected(failure(kInspectFailed, path, os_error_text(err)));
  }
  // Opened for writing too, because the size fields are rewritten through this descriptor.
  UniqueFd file(::openat(folder.fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) {
    const int err = errno;
    if (err == ENOENT) return write_empty_track(path);
    // ELOOP is how O_NOFOLLOW reports a link in the track's place.
    if (err == ELOOP) return std::unexpected(failure(kNotRegular, path));
    return std::unexpected(failure(kOpenFailed, path, os_error_text(err)));
  }
  struct stat st{};
  // Asks the descriptor, not the path, so type and length belong to the file that was opened.
  if (::fstat(file.fd, &st) != 0) return std::unexpected(failure(kInspectFailed, path, last_os_error_text()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(failure(kNotRegular, path));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length == 0) return write_empty_track(path);
  if (length < kWavHeaderBytes) return std::unexpected(failure(kIncompleteHeader, path));

  std::uint8_t header[kWavHeaderBytes];
  std::size_t got = 0;
  // `pread` may return fewer bytes than asked, so reading continues at offset `got`. Zero bytes
  // here means the file shrank after its length was taken.
  while (got < sizeof header) {
    const ssize_t n = ::pread(file.fd, header + got, sizeof header - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure(kReadFailed, path, last_os_error_text()));
    if (n == 0) return std::unexpected(failure(kReadFailed, path, "The file ends inside the WAV header"));
    got += static_cast<std::size_t>(n);
  }
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0 ||
      std::memcmp(header + 36, "data", 4) != 0)
    return std::unexpected(failure(kUnsupportedHeader, path));
  // Block align is little-endian: bytes 04 00 give 4. Zero must be refused before the division
  // below.
  const std::uint32_t align = header[32] | (header[33] << 8);
  if (align == 0) return std::unexpected(failure(kInvalidSampleSize, path));

  // In 64 bits first: a length past 4 GiB must hit the cap, not wrap below it.
  const std::uint64_t available = std::min<std::uint64_t>(length - kWavHeaderBytes, kMaxWavDataBytes);
  // Rounds down to whole frames: 1051 bytes with align 4 leave 1007 after the header, 1007 / 4 =
  // 251 frames, so 1004 bytes. The cap makes the narrowing lossless.
  const auto data = static_cast<std::uint32_t>(available / align * align);
  return write_wav_sizes(file.fd, data);
}

bool track_has_audio(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kWavHeaderBytes) return false;
  return open_wav_reader(path).has_value();
}

double track_duration_seconds(const std::filesystem::path& path) {
  auto reader = open_wav_reader(path);
  if (!reader || reader->spec.channels == 0 || reader->spec.sample_rate == 0) return 0.0;
  // Samples are counted across all channels: 96000 samples in stereo are 48000 frames, or 1.0
  // second at 48000 Hz.
  const auto frames = static_cast<std::uint32_t>(reader->total_samples) / reader->spec.channels;
  return static_cast<double>(frames) / static_cast<double>(reader->spec.sample_rate);
}

namespace {

constexpr std::string_view kMarkInterruptedSql =
    "UPDATE meetings SET status = 'interrupted', ended_at = ?2, duration_seconds = ?3, processing_error = ?4 "
    "WHERE id = ?1";

// Both tracks repaired, the microphone's error first.
std::expected<void, std::string> repair_tracks(const RecordingRow& row) {
  // Both repairs run before either result is examined, so a failed microphone track does not leave
  // the system track unrepaired.
  auto microphone = repair_interrupted_track(row.microphone_path);
  auto system = repair_interrupted_track(row.system_audio_path);
  if (!microphone) return microphone;
  return system;
}

}  // namespace

void mark_recording_interrupted(Connection& db, const RecordingRow& row, std::string_view ended_at,
                                std::string_view repaired_text, std::string_view unrepairable_text) {
  auto repaired = repair_tracks(row);
  // Must follow the repair, or stale sizes would give too short a duration. An unreadable track
  // counts as 0.0, so the other one decides.
  const double duration =
      std::max(track_duration_seconds(row.microphone_path), track_duration_seconds(row.system_audio_path));
  if (repaired) {
    auto marked = run_statement(db, kMarkInterruptedSql, row.id, ended_at, duration, repaired_text);
    if (!marked) log_error(kLogMeeting, "Failed to mark meeting {} as interrupted: {}", row.id, marked.error().message);
  } else {
    // The meeting is still marked interrupted, with whatever duration could be read.
    log_error(kLogMeeting, "Failed to recover interrupted meeting {}: {}", row.id, repaired.error());
    (void)run_statement(db, kMarkInterruptedSql, row.id, ended_at, duration, unrepairable_text);
  }
}

}  // namespace tovalmie
