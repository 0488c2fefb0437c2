#include "meeting/folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/state.h"
#include "meeting/meeting_removal.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/time.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMiddleDot = "\u00B7";
// A folder moving to a new name waits as ".{meeting id}.moving" (see rename_meeting_folder).
constexpr std::string_view kMovingPrefix = ".";
constexpr std::string_view kMovingSuffix = ".moving";

constexpr std::string_view kUpdatePathsSql =
    "UPDATE meetings SET microphone_path = ?2, system_audio_path = ?3, mixed_audio_path = ?4 WHERE id = ?1";
constexpr std::string_view kUpdateRetainedSql = "UPDATE retained_meeting_folders SET path = ?2 WHERE meeting_id = ?1";
constexpr std::string_view kRetainedFolderSql = "SELECT path FROM retained_meeting_folders WHERE meeting_id = ?1";
// Whether a meeting other than ?1 stores a file in the folder ?4 or below it, or keeps
// it as its retained folder. ?2 = ?4 + "/", ?3 = ?4 + "0": texts compare byte by byte
// and '0' follows '/', so exactly the texts starting with ?2 lie in [?2, ?3), a test
// cheaper than cutting each text (one pass over the rows either way).
constexpr std::string_view kOtherMeetingInFolderSql =
    "SELECT EXISTS (SELECT 1 FROM meetings WHERE id <> ?1 AND ((microphone_path >= ?2 AND microphone_path < ?3) "
    "OR (system_audio_path >= ?2 AND system_audio_path < ?3) OR (mixed_audio_path >= ?2 AND mixed_audio_path < ?3))) "
    "OR EXISTS (SELECT 1 FROM retained_meeting_folders WHERE meeting_id <> ?1 "
    "AND (path = ?4 OR (path >= ?2 AND path < ?3)))";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD hh:mm" at the start of a title: the stamp of a default or earlier title.
bool starts_with_stamp(std::string_view title) {
  static constexpr std::string_view kShape = "0000-00-00 00:00";
  if (title.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !is_ascii_digit(title[i]) : title[i] != kShape[i]) return false;
  }
  return true;
}

std::string_view drop_leading_stamp(std::string_view title) {
  if (!starts_with_stamp(title)) return title;
  std::string_view rest = trim_start(title.substr(16));
  while (rest.starts_with(kMiddleDot)) rest.remove_prefix(kMiddleDot.size());
  return trim_start(rest);
}

// Characters that are not allowed, or not wise, in a file name on any common system.
bool is_forbidden_in_name(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return is_control(c);
  }
}

std::string blank_forbidden(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit unit = decode_utf8_at(text, pos);
    if (unit.valid && is_forbidden_in_name(unit.value))
      out.push_back(' ');
    else
      out.append(text.substr(pos, unit.length));
    pos += unit.length;
  }
  return out;
}

std::string join_words(std::string_view text) {
  std::string out;
  for (std::string_view piece : split_whitespace(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

// One rename that never replaces what is at `to`. File systems that do not know the
// flag get a plain rename.
std::expected<void, std::string> move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    err = errno;
  }
  return std::unexpected(os_error_text(err));
}

std::string path_text(const fs::path& path) { return to_utf8_lossy(path.native()); }

// The id of the meeting whose folder `path` holds while it moves; none for any other name.
std::optional<std::string> moving_meeting_id(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t affixes = kMovingPrefix.size() + kMovingSuffix.size();
  if (name.size() <= affixes || !name.starts_with(kMovingPrefix) || !name.ends_with(kMovingSuffix))
    return std::nullopt;
  return name.substr(kMovingPrefix.size(), name.size() - affixes);
}

// Stores the meeting's audio paths and retained folder moved into `folder`.
DbResult<void> save_paths_in(Connection& db, const Meeting& meeting, const fs::path& folder) {
  std::optional<std::string> mixed;
  if (meeting.mixed_audio_path) mixed = rebase_into_folder(folder, *meeting.mixed_audio_path);
  return save_relocated_paths(db, meeting.id, rebase_into_folder(folder, meeting.microphone_path),
                              rebase_into_folder(folder, meeting.system_audio_path), mixed, folder);
}

// Why the meeting's folder must keep its name although its title changed: a move
// would strand files that the folder's name is stored with. None when it may move.
std::optional<std::string_view> reason_to_keep_folder(Connection& db, const Meeting& meeting, const fs::path& folder,
                                                      const fs::path& target) {
  // Only what lies in the folder itself moves with it.
  const std::string mixed = meeting.mixed_audio_path.value_or(std::string());
  for (const std::string* stored : {&meeting.microphone_path, &meeting.system_audio_path, &mixed})
    if (!stored->empty() && fs::path(*stored).parent_path() != folder) return "a track lies outside the folder";
  for (const fs::path& place : {folder, target}) {
    const std::string text = path_text(place);
    auto select = db.prepare(kOtherMeetingInFolderSql);
    // A library that cannot tell keeps the folder where it is.
    if (!select || !select->bind_all(meeting.id, text + "/", text + "0", text) || !select->step().value_or(false) ||
        select->column_int64(0).value_or(1) != 0)
      return place == folder ? "another meeting keeps files in it" : "another meeting's files are stored under the new name";
  }
  return std::nullopt;
}

// Puts `moving`, the folder of meeting `id` set aside by a rename, where the meeting's
// row expects it. When something took that name meanwhile, the row names the first
// free name beside it before the folder moves there, as in a rename: a kill between
// the two leaves the folder set aside, never the row naming someone else's folder.
// False when it stays set aside (for the next start to try again).
bool settle_moved_folder(Connection& db, const fs::path& moving, std::string_view id) {
  const std::optional<Meeting> meeting = query_meeting(db, id);
  const std::optional<fs::path> expected = meeting ? meeting_folder_path(db, *meeting) : std::nullopt;
  if (!expected || expected->parent_path() != moving.parent_path()) {
    log_warn(kLogMeeting, "Keeping meeting folder {}: no meeting of the library expects it here", moving.string());
    return false;
  }
  if (!entry_exists(*expected)) {
    if (auto moved = move_without_replacing(moving, *expected); !moved) {
      log_warn(kLogMeeting, "Could not restore meeting folder {}: {}", expected->string(), moved.error());
      return false;
    }
    log_info(kLogMeeting, "Restored meeting folder {} after an interrupted rename", expected->string());
    return true;
  }

  const fs::path free = unique_folder_path(expected->parent_path(), path_text(expected->filename()));
  if (auto saved = save_paths_in(db, *meeting, free); !saved) {
    log_error(kLogMeeting, "Failed to save renamed folder paths for meeting {}: {}", meeting->id, saved.error().message);
    return false;
  }
  if (auto moved = move_without_replacing(moving, free); !moved) {
    // The row names a free name now: the next start moves the folder there.
    log_warn(kLogMeeting, "Could not restore meeting folder {}: {}", free.string(), moved.error());
    return false;
  }
  log_info(kLogMeeting, "Restored meeting folder {} as {} after an interrupted rename: the name was taken",
           expected->string(), free.string());
  return true;
}

}  // namespace

std::optional<fs::path> moving_folder_path(const fs::path& folder, std::string_view meeting_id) {
  const bool nameable = !meeting_id.empty() && meeting_id.size() <= kMaxFolderNameBytes &&
                        meeting_id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
  if (!nameable) return std::nullopt;
  return folder.parent_path() / fmt::format("{}{}{}", kMovingPrefix, meeting_id, kMovingSuffix);
}

std::size_t settle_interrupted_folder_moves(Connection& db, const std::set<fs::path>& parents) {
  std::size_t settled = 0;
  for (const fs::path& parent : parents) {
    std::vector<std::pair<fs::path, std::string>> moving;
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
      struct stat info{};
      auto id = moving_meeting_id(it->path());
      if (!id || ::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      // A rename sets aside only the user's own folders: one of another user's is theirs.
      if (info.st_uid != ::geteuid()) {
        log_warn(kLogMeeting, "Keeping meeting folder {}: it belongs to another user", it->path().string());
        continue;
      }
      moving.emplace_back(it->path(), std::move(*id));
    }
    for (const auto& [folder, id] : moving)
      if (settle_moved_folder(db, folder, id)) ++settled;
  }
  return settled;
}

bool is_existing_folder(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

fs::path meetings_root(const std::optional<std::string>& recording_directory) {
  if (recording_directory && !trim(*recording_directory).empty()) return fs::path(*recording_directory);
  return app_data_dir() / kMeetingsFolderName;
}

std::string meeting_folder_name(std::string_view started_at, std::string_view title, std::string_view fallback) {
  std::string date;
  if (auto start = parse_rfc3339(started_at)) date = format_local(*start, kFolderTimePattern);

  const std::string cleaned = join_words(blank_forbidden(drop_leading_stamp(title)));
  const std::string joined = fmt::format("{} {}", date, cleaned);
  std::string_view name = trim(joined);
  name = cut_scalars(name, kMaxFolderNameChars);
  name = cut_bytes(name, kMaxFolderNameBytes);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return std::string(name.empty() ? fallback : name);
}

fs::path unique_folder_path(const fs::path& parent, std::string_view name, const std::optional<fs::path>& current) {
  fs::path candidate = parent / name;
  for (std::uint64_t counter = 2;; ++counter) {
    struct stat info{};
    if (::stat(candidate.c_str(), &info) != 0) return candidate;
    if (current && candidate == *current) return candidate;
    candidate = parent / fmt::format("{} ({})", name, counter);
  }
}

std::expected<fs::path, std::string> create_meeting_folder(const std::optional<std::string>& recording_directory,
                                                          std::string_view started_at, std::string_view title,
                                                          std::string_view meeting_id) {
  const fs::path folder =
      unique_folder_path(meetings_root(recording_directory), meeting_folder_name(started_at, title, meeting_id));
  if (auto made = ensure_private_dir(folder); !made) return std::unexpected(std::move(made.error()));
  return folder;
}

std::optional<fs::path> audio_folder_of(std::string_view microphone_path, std::string_view system_audio_path,
                                        std::string_view mixed_audio_path) {
  for (std::string_view stored : {microphone_path, system_audio_path, mixed_audio_path}) {
    if (stored.empty()) continue;
    fs::path parent = fs::path(stored).parent_path();
    if (!parent.empty()) return parent;
  }
  return std::nullopt;
}

std::optional<fs::path> audio_folder_of(const Meeting& meeting) {
  return audio_folder_of(meeting.microphone_path, meeting.system_audio_path,
                         meeting.mixed_audio_path.value_or(std::string()));
}

std::optional<fs::path> meeting_folder_path(Connection& db, const Meeting& meeting) {
  if (auto folder = audio_folder_of(meeting)) return folder;
  auto statement = db.prepare(kRetainedFolderSql);
  if (!statement || !statement->bind(1, meeting.id)) return std::nullopt;
  if (!statement->step().value_or(false)) return std::nullopt;
  auto path = statement->column_text(0);
  if (!path) return std::nullopt;
  return fs::path(*path);
}

std::string rebase_into_folder(const fs::path& folder, std::string_view stored_path) {
  if (stored_path.empty()) return {};
  const fs::path stored(stored_path);
  const fs::path name = stored.filename();
  if (name.empty() || name == "." || name == "..") return std::string(stored_path);
  return path_text(folder / name);
}

DbResult<void> save_relocated_paths(Connection& db, std::string_view meeting_id, std::string_view microphone_path,
                                    std::string_view system_audio_path,
                                    const std::optional<std::string>& mixed_audio_path, const fs::path& folder) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto saved = run_statement(db, kUpdatePathsSql, meeting_id, microphone_path, system_audio_path, mixed_audio_path);
      !saved)
    return saved;
  if (auto saved = run_statement(db, kUpdateRetainedSql, meeting_id, path_text(folder)); !saved) return saved;
  return transaction->commit();
}

void rename_meeting_folder(LibraryState& library, std::string_view meeting_id) {
  if (library.active_recording && library.active_recording->id == meeting_id) return;
  const std::optional<Meeting> meeting = query_meeting(library.db, meeting_id);
  if (!meeting || meeting->status == kMeetingRecording || meeting->status == kMeetingProcessing) return;

  const std::optional<fs::path> folder = meeting_folder_path(library.db, *meeting);
  if (!folder || !folder->has_parent_path()) return;
  const std::string name = meeting_folder_name(meeting->started_at, meeting->title, meeting->id);
  const std::string current_name = folder->filename().native();
  if (is_valid_utf8(current_name) && current_name == name) return;
  if (!is_existing_folder(*folder)) return;

  const fs::path target = unique_folder_path(folder->parent_path(), name, *folder);
  if (target == *folder) return;
  if (auto reason = reason_to_keep_folder(library.db, *meeting, *folder, target)) {
    log_warn(kLogMeeting, "Keeping meeting folder {}; rename failed: {}", folder->string(), *reason);
    return;
  }
  // The stored paths are the commit point: until they change, the folder waits under a
  // name that says whose it is, so after a kill at any step the next start puts it
  // where the row expects it (`settle_interrupted_folder_moves`), old name or new.
  const std::optional<fs::path> moving = moving_folder_path(*folder, meeting->id);
  if (!moving) {
    log_warn(kLogMeeting, "Keeping meeting folder {}; rename failed: {}", folder->string(),
             "the meeting id cannot name a folder");
    return;
  }
  if (auto moved = move_without_replacing(*folder, *moving); !moved) {
    log_warn(kLogMeeting, "Keeping meeting folder {}; rename failed: {}", folder->string(), moved.error());
    return;
  }

  if (auto saved = save_paths_in(library.db, *meeting, target); !saved) {
    log_error(kLogMeeting, "Failed to save renamed folder paths for meeting {}: {}", meeting->id,
              saved.error().message);
    // Left set aside, the folder still comes back at the next start.
    if (auto back = move_without_replacing(*moving, *folder); !back) {
      log_error(kLogMeeting, "Could not move meeting folder {} back to {}: {}", moving->string(), folder->string(),
                back.error());
    }
    return;
  }
  // Something may have taken the new name since it was found free.
  if (auto placed = move_without_replacing(*moving, target); !placed)
    (void)settle_moved_folder(library.db, *moving, meeting->id);
}

std::expected<void, std::string> reveal_folder(const fs::path& path, const FolderLauncher& launch) {
  if (!is_existing_folder(path)) return std::unexpected(std::string(kFolderMissingError));
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return std::unexpected(os_error_text(error));
  auto uri = file_uri(absolute);
  if (!uri) return std::unexpected(std::move(uri.error()));
  return launch(*uri);
}

}  // namespace tovalmie
