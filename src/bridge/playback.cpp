// Scope checks and Range parsing for meeting audio.
#include "bridge/playback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include "util/os_error.h"

namespace tovalmie {
namespace {

// Decides which files may be played and which bytes of one a Range header selects. Folders are
// kept in canonical form, so a requested path is first resolved and then compared with them
// component by component. Opening works on a copy of the folder list, checks the path before the
// open and the descriptor after it, and hands back a record that owns the descriptor. Range
// parsing needs only the header text and a file size; the folder list is the one piece of shared
// state, read and changed under its mutex.
struct AudioType {
  std::string_view extension;
  std::string_view content_type;
};

// The formats a meeting's folder holds: its tracks and an imported original.
constexpr AudioType kAudioTypes[] = {
    {".wav", "audio/wav"},   {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"},  {".aac", "audio/aac"},
    {".flac", "audio/flac"}, {".ogg", "audio/ogg"},  {".webm", "audio/webm"},
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holds for non-ASCII bytes.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Looks at the last extension only, ignoring case: "talk.tar.WAV" counts as ".wav". A path without
// an extension yields an empty string, which matches no entry, so the result is null.
const AudioType* audio_type_of(const std::filesystem::path& path) {
  const std::string extension = lower(path.extension().string());
  for (const AudioType& type : kAudioTypes)
    if (extension == type.extension) return &type;
  return nullptr;
}

bool inside_any(const std::vector<std::filesystem::path>& folders, const std::filesystem::path& real) {
  return std::ranges::any_of(folders, [&](const auto& folder) { return path_is_within(folder, real); });
}

// With a null buffer realpath allocates the result itself, so it is copied and then freed. Every
// failure, be it a missing file or a loop of links, comes back as an empty path.
std::filesystem::path real_path_of(const char* path) {
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return {};
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

// The path of what `fd` refers to, as the kernel names it.
std::filesystem::path path_of_descriptor(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink cuts a long target without reporting it, so a completely filled buffer counts as a
  // failure. The empty path returned then equals no real path, and the caller refuses the file.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Digits only: a sign, a space or an empty text gives no value, and so does a number beyond 64
// bits such as 18446744073709551616.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One of the top-level system folders, or where one of them leads (/lib is a link to
// /usr/lib on merged systems).
bool is_system_folder(const std::filesystem::path& canonical) {
  namespace fs = std::filesystem;
  static constexpr std::string_view kSystemFolders[] = {"bin", "boot", "dev", "etc", "proc",
                                                        "run", "sbin", "sys", "usr", "var"};
  std::vector<fs::path> system;
  for (const std::string_view name : kSystemFolders) system.push_back(fs::path("/") / name);
  std::error_code error;
  // Picks up /lib, /lib64 and the like, whichever exist here. If "/" cannot be listed, the
  // iterator starts at its end and the fixed names are still checked.
  for (const auto& entry : fs::directory_iterator("/", error))
    if (entry.path().filename().string().starts_with("lib")) system.push_back(entry.path());
  for (const fs::path& folder : system) {
    // Whole paths are compared, so folders below a system folder pass unless a listed name leads
    // to them: where /bin links to /usr/bin, /usr/bin is refused too, but /usr/share is not.
    if (canonical == folder) return true;
    std::error_code resolve_error;
    const fs::path resolved = fs::canonical(folder, resolve_error);
    if (!resolve_error && canonical == resolved) return true;
  }
  return false;
}

}  // namespace

// Walks both paths in step. For "/data/meetings" and "/data/meetings/a.wav" the folder's
// components run out while "a.wav" is left, so the answer is true. The folder itself, with or
// without a trailing "/", leaves nothing over and is not within itself.
bool path_is_within(const std::filesystem::path& folder, const std::filesystem::path& inside) {
  auto f = folder.begin();
  auto i = inside.begin();
  for (; f != folder.end() && !f->empty(); ++f, ++i) {  // an empty last element: a trailing "/"
    if (i == inside.end() || *f != *i) return false;
  }
  return i != inside.end() && !i->empty();
}

void allow_playback_folder(PlaybackScope& scope, const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, error), error);
  // The outer call writes the same `error`, so a failure of the inner one may show only as an
  // empty path. An empty folder must not get into the list: it has no components to compare, so
  // every path would count as inside it.
  if (error || canonical.empty()) return;
  std::lock_guard lock(scope.mutex);
  if (std::ranges::find(scope.folders, canonical) == scope.folders.end()) scope.folders.push_back(std::move(canonical));
}

std::expected<std::filesystem::path, std::string> playback_folder_to_allow(const std::filesystem::path& folder,
                                                                           const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  if (!folder.is_absolute()) return std::unexpected("the path must be absolute");
  std::error_code error;
  // Unlike weakly_canonical above, this fails when the folder does not exist. The checks below
  // rely on the resolved form, so a link to "/" or to the home folder is caught as well.
  fs::path canonical = fs::canonical(folder, error);
  if (error) return std::unexpected(os_error_text(error));
  if (canonical == canonical.root_path()) return std::unexpected("it is the whole file system");
  if (is_system_folder(canonical)) return std::unexpected("it is a system folder");
  if (!home.empty()) {
    std::error_code home_error;
    const fs::path real_home = fs::canonical(home, home_error);
    // A home that cannot be resolved is compared in its written form, tidied of "." and "..".
    if (canonical == (home_error ? home.lexically_normal() : real_home))
      return std::unexpected("it is the home folder itself");
  }
  return canonical;
}

std::vector<std::filesystem::path> playback_folders(PlaybackScope& scope) {
  std::lock_guard lock(scope.mutex);
  return scope.folders;
}

// Leaves -1 in the source, so its destructor does not close the descriptor that now belongs here.
PlaybackFile::PlaybackFile(PlaybackFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      size(other.size),
      content_type(std::move(other.content_type)),
      real_path(std::move(other.real_path)) {}

PlaybackFile& PlaybackFile::operator=(PlaybackFile&& other) noexcept {
  // On self-assignment the descriptor would be closed and its number kept, hence the test.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    size = other.size;
    content_type = std::move(other.content_type);
    real_path = std::move(other.real_path);
  }
  return *this;
}

PlaybackFile::~PlaybackFile() {
  if (fd >= 0) ::close(fd);
}

std::expected<PlaybackFile, PlaybackRefusal> open_playback_file(PlaybackScope& scope, std::string_view path) {
  if (!path.starts_with('/')) return std::unexpected(PlaybackRefusal::NotAbsolute);
  const std::string requested(path);
  // A copy taken under the lock, so the mutex is not held during the file system calls below.
  const auto folders = playback_folders(scope);

  // Refuse before opening, so nothing outside the scope (a device, a FIFO) is ever opened.
  const std::filesystem::path real = real_path_of(requested.c_str());
  if (real.empty()) return std::unexpected(PlaybackRefusal::NotFound);
  if (!inside_any(folders, real)) return std::unexpected(PlaybackRefusal::OutsideScope);
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0) return std::unexpected(PlaybackRefusal::NotFound);
  if (!S_ISREG(info.st_mode)) return std::unexpected(PlaybackRefusal::NotRegularFile);
  // Judged by the resolved name: a link "a.wav" that leads to "notes.txt" is refused.
  const AudioType* type = audio_type_of(real);
  if (type == nullptr) return std::unexpected(PlaybackRefusal::NotAudio);

  // Then check again what was actually opened: a link swapped meanwhile shows here.
  PlaybackFile file;
  // O_NONBLOCK keeps the open from hanging on a FIFO put there since the check. O_NOFOLLOW refuses
  // a link only as the last component; a changed parent folder is found by the path comparison
  // below. Each refusal from here on closes the descriptor through `file`'s destructor.
  file.fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (file.fd < 0) return std::unexpected(PlaybackRefusal::NotFound);
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(PlaybackRefusal::NotRegularFile);
  // Linux adds " (deleted)" to the name of an unlinked file, so a file removed in between fails
  // the comparison too.
  const std::filesystem::path opened = path_of_descriptor(file.fd);
  if (opened != real) return std::unexpected(PlaybackRefusal::OutsideScope);
  file.size = static_cast<std::uint64_t>(info.st_size);
  file.content_type = type->content_type;
  file.real_path = real;
  return file;
}

// For a file of 1000 bytes, "bytes=200-" gives 200 to 999, "bytes=900-5000" is cut to 900 to 999,
// and "bytes=1000-" cannot be met.
RangeAnswer answer_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return {};
  const std::string_view spec = header.substr(kUnit.size());
  if (spec.find(',') != std::string_view::npos) return {};  // several ranges: the whole file
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);

  if (first_text.empty()) {  // "-n": the last n bytes
    const auto suffix = parse_number(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {RangeAnswer::Unsatisfiable};
    // Of 1000 bytes, "-200" gives 800 to 999. The min keeps "-5000" from wrapping below zero, so
    // it gives 0 to 999.
    return {RangeAnswer::Partial, size - std::min(*suffix, size), size - 1};
  }
  const auto first = parse_number(first_text);
  if (!first) return {};
  // An empty file has no last byte, and size - 1 would wrap; the 0 is not used, as the test
  // against `size` below then refuses every start.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto asked = parse_number(last_text);
    // Malformed goes before unsatisfiable: for 1000 bytes, "2000-1500" gets the whole file, while
    // "2000-2500" cannot be met.
    if (!asked || *asked < *first) return {};
    last = std::min(*asked, last);
  }
  if (*first >= size) return {RangeAnswer::Unsatisfiable};
  return {RangeAnswer::Partial, *first, last};
}

}  // namespace tovalmie
