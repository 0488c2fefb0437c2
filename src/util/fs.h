// Whole-file reads and writes, and atomic replacement of a file.
//
// Atomic replacement (`write_file_atomic`) guarantees: a reader of the target sees the
// old content or the new, never a part; after a failure the target is untouched (or
// still absent) and no temporary file remains. Steps: a temporary file ".tovalmie-" +
// six random letters and digits + ".tmp" (a name only this program gives a file, so a
// kill's leftover is never taken for another program's file, nor the reverse) is
// created exclusively in the target's folder with mode 0600, written whole, flushed to
// the device (fsync), renamed over the target, and the folder is flushed so the rename
// itself survives a power cut. The new file keeps mode 0600.
//
// Plain writes (`write_file`) are not atomic: a failure can leave a partial file, which
// the next write replaces. They suit files that are rebuilt whole each time.
//
// Error texts are OS error texts ("No space left on device (os error 28)"); callers
// put them in their own sentences. Every function is thread-safe; none locks.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalmie {

// Which step of an atomic replacement failed, so a caller can word it: Create, Write
// and Sync happen before the target is touched; Rename is the replacement itself.
enum class AtomicWriteStep { Create, Write, Sync, Rename };

struct AtomicWriteError {
  AtomicWriteStep step = AtomicWriteStep::Create;
  // Create, Write, Sync: the OS error text and the temporary path,
  //   `No space left on device (os error 28) at path "/a/.tovalmie-X1y2Z3.tmp"`.
  // Rename: the OS error text alone.
  std::string message;
  // The OS error text alone in every step, for messages that should not name the
  // temporary file.
  std::string os_error;
};

// Replaces `target` with `bytes` as described above. The folder must exist. A
// relative target is taken against the current folder.
std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        std::string_view bytes);

// Exports: documents the user means to share, written into the user's own folders. The
// same replacement (a reader sees the old file or the new one; a failure leaves the old
// one), and besides:
// - a kill at any moment leaves nothing else behind: the bytes go to an unnamed file
//   (O_TMPFILE) that is linked into place once complete. Only the last step of
//   replacing an existing file (a link under a temporary name, renamed over it at once)
//   and file systems without unnamed files fall back to a named temporary file;
// - a symbolic link at the target is followed (`follow_final_links`): the file it
//   points to is replaced, the link stays;
// - the file keeps the mode of the file it replaces; a new file gets the user's usual
//   mode (0666 less the umask). Error texts name the target's folder for an unnamed
//   file.
std::expected<void, AtomicWriteError> write_export_file(const std::filesystem::path& target, std::string_view bytes);

// The same with the bytes of the regular file `source`, read in pieces (a one-hour
// track is hundreds of megabytes), except that a new file takes the source's
// permissions (a replaced file still keeps its own). A source that cannot be opened or
// is not a regular file fails at Create with its own path in the text; a failed read
// at Write.
std::expected<void, AtomicWriteError> copy_export_file(const std::filesystem::path& source,
                                                       const std::filesystem::path& target);

// `path` with the symbolic links of its last component followed, each relative link
// taken from its own folder, until a name that is no link (or does not exist); after
// 40 links, the last one reached.
std::filesystem::path follow_final_links(const std::filesystem::path& path);

// Flushes the entries of `folder` to the device, so that a file created, renamed or
// removed in it stays so after a power cut. A failure changes nothing a reader sees
// and is not reported.
void sync_folder(const std::filesystem::path& folder);

// Whether any entry (also a dangling link) has this name.
bool entry_exists(const std::filesystem::path& path);

// The time a file written from now on is stamped with at the earliest: file systems
// stamp from the kernel's coarse clock, which this reads too.
std::chrono::system_clock::time_point file_stamp_now();

// Whether `name` is one the replacements above give their temporary files.
bool is_atomic_write_temp_name(std::string_view name);

// Removes the temporary files a killed atomic replacement left in `folder`: regular
// files (links are not followed) with a temporary file's name, nothing else, last
// written before `written_before` (a `file_stamp_now` of before this program's first
// write), so that a replacement at work meanwhile, this program's or another's, keeps
// its file. Returns how many went.
std::size_t remove_atomic_write_leftovers(const std::filesystem::path& folder,
                                          std::chrono::system_clock::time_point written_before);

// Reads the whole file. The error is the OS error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// The reason given for a path that names a FIFO, a device or a folder where a file
// is to be read.
inline constexpr std::string_view kNotARegularFile = "Not a regular file";

// Reads the whole file when it is a regular file (a link to one counts) of at most
// `max_bytes`. Opening never blocks, so a FIFO or a device in its place is refused
// instead of waited on. Errors: the OS error text, "Not a regular file", or
// "Larger than {max_bytes} bytes".
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes `bytes` as the whole file, creating it with mode 0600 when missing, else
// truncating it (its mode stays). The error is the OS error text.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);

// The one owner of an open file descriptor: closes it when it goes out of scope.
// Movable, not copyable; a moved-from or empty owner holds -1.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  // Closes now and returns 0 or the errno of close (a late write-back failure shows
  // there); the owner is empty afterwards.
  int close_now();
};

// Writes all of `bytes` to an open descriptor, retrying short and interrupted writes.
// On failure returns the errno and sets `written` to what got through.
int write_all(int fd, std::string_view bytes, std::size_t& written);

}  // namespace tovalmie
