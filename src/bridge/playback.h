// Meeting audio for the page's player: which files the page may play, and which bytes
// of them a Range header asks for.
//
// The page names a file by its absolute path (`convertFileSrc`). A file is served only
// when, after every symbolic link and ".." is resolved, it is a regular file with an
// audio extension inside one of the allowed folders, compared by whole path
// components: "/data/meetings-evil/a.wav" is not inside "/data/meetings". The check is
// made on the file actually opened (its descriptor's own path), so swapping a link
// between the check and the open gains nothing.
//
// The allowed folders only grow while the program runs. A folder is canonicalised when
// it is added (its existing part resolved, the rest kept as written), so a folder made
// later under that name still counts.
//
// Threads: `allow_playback_folder` and `open_playback_file` may be called from any
// thread; the scope's own mutex guards the folder list. Range parsing is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovalmie {

struct PlaybackScope {
  std::mutex mutex;
  std::vector<std::filesystem::path> folders;  // canonical, no repeats
};

void allow_playback_folder(PlaybackScope& scope, const std::filesystem::path& folder);

// The folder that may be added to the scope for `folder`, a folder the user named: its
// canonical path (links and ".." resolved; it must exist). Refused, with the reason as
// a clause ("it is a system folder"): a relative path, "/", the top-level system
// folders (/bin, /boot, /dev, /etc, /lib*, /proc, /run, /sbin, /sys, /usr, /var, or
// where a link among them leads) and `home` itself, any of which would open far more
// than recordings to the page. Folders inside them are not refused (/var/home is a
// home on some systems).
std::expected<std::filesystem::path, std::string> playback_folder_to_allow(const std::filesystem::path& folder,
                                                                           const std::filesystem::path& home);
std::vector<std::filesystem::path> playback_folders(PlaybackScope& scope);

// Why a file is not served; the bridge answers NotFound with 404, the rest with 403.
enum class PlaybackRefusal { NotFound, NotAbsolute, OutsideScope, NotRegularFile, NotAudio };

// One open audio file, owned (the descriptor closes with the record).
struct PlaybackFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::string content_type;  // "audio/wav", ...
  std::filesystem::path real_path;

  PlaybackFile() = default;
  PlaybackFile(PlaybackFile&& other) noexcept;
  PlaybackFile& operator=(PlaybackFile&& other) noexcept;
  PlaybackFile(const PlaybackFile&) = delete;
  PlaybackFile& operator=(const PlaybackFile&) = delete;
  ~PlaybackFile();
};

// Opens `path` (already percent-decoded) for reading when the rules above allow it.
std::expected<PlaybackFile, PlaybackRefusal> open_playback_file(PlaybackScope& scope, std::string_view path);

// Whether `inside` lies within `folder`, by whole components (both canonical).
bool path_is_within(const std::filesystem::path& folder, const std::filesystem::path& inside);

// The answer to a Range header for a file of `size` bytes: the whole file (no header,
// a malformed one, or several ranges), one range (206, `first` to `last` inclusive),
// or none that can be met (416).
struct RangeAnswer {
  enum Kind { Whole, Partial, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
RangeAnswer answer_range(std::string_view range_header, std::uint64_t size);

}  // namespace tovalmie
