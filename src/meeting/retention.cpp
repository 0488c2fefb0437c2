#include "meeting/retention.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "meeting/jobs.h"
#include "meeting/records.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/text.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRetainFolderSql =
    "INSERT OR REPLACE INTO retained_meeting_folders (meeting_id, path) VALUES (?1, ?2)";
constexpr std::string_view kBlankAudioPathsSql =
    "UPDATE meetings SET microphone_path = '', system_audio_path = '', mixed_audio_path = NULL WHERE id = ?1";

constexpr std::array<std::string_view, 8> kOriginalExtensions = {"wav", "mp3", "m4a", "aac",
                                                                 "ogg", "oga", "flac", "webm"};

// The copy the import keeps of its source: "original." and a known audio extension.
bool is_original_copy(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // No dot, or only a leading one (".wav"), means no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  if (file_name.substr(0, dot) != "original") return false;
  const std::string extension = ascii_lowercase(file_name.substr(dot + 1));
  return std::find(kOriginalExtensions.begin(), kOriginalExtensions.end(), extension) != kOriginalExtensions.end();
}

std::vector<std::string> audio_paths_of(const Meeting& meeting) {
  std::vector<std::string> paths;
  for (const std::string& path : {meeting.microphone_path, meeting.system_audio_path,
                                  meeting.mixed_audio_path.value_or(std::string())}) {
    if (!path.empty()) paths.push_back(path);
  }
  return paths;
}

bool may_prune(LibraryState& library, const Meeting& meeting) {
  if (meeting.status != kMeetingReady || trim(meeting.transcript).empty()) return false;
  // A failed job check counts as busy: better to keep audio one pass longer.
  auto busy = meeting_has_active_jobs(library.db, meeting.id);
  if (!busy || *busy) return false;
  return !(library.active_recording && library.active_recording->id == meeting.id);
}

// Deletes one meeting's audio and blanks its paths; true when the row was updated.
bool prune_one(Connection& db, const Meeting& meeting) {
  const std::vector<std::string> paths = audio_paths_of(meeting);
  if (paths.empty()) return false;
  const fs::path folder = fs::path(paths.front()).parent_path();
  // The folder is remembered before anything is deleted, so the text files stay
  // reachable whatever happens next.
  if (!folder.empty() && !run_statement(db, kRetainFolderSql, meeting.id, to_utf8_lossy(folder.native()))) return false;

  for (const std::string& path : paths) {
    if (auto removed = remove_file_if_present(path); !removed) {
      log_warn(kLogMeeting, "Could not prune audio for {}: {}", meeting.id, removed.error());
      return false;
    }
  }
  if (!folder.empty()) {
    if (auto removed = remove_original_audio(folder); !removed) {
      log_warn(kLogMeeting, "Could not prune original audio for {}: {}", meeting.id, removed.error());
      return false;
    }
    // Succeeds only when nothing is left, which is rare: transcript.txt usually stays.
    (void)::rmdir(folder.c_str());
  }
  return run_statement(db, kBlankAudioPathsSql, meeting.id).has_value();
}

}  // namespace

std::vector<std::string> apply_audio_retention_policy(AppState& state) {
  bool delete_after_transcript = false;
  std::uint32_t keep = 0;
  {
    auto settings = state.settings.lock();
    delete_after_transcript = settings->delete_audio_after_transcript;
    keep = settings->audio_retention_count;
  }
  auto library = state.library.lock();
  if (delete_after_transcript) return prune_meeting_audio(*library, 0);
  if (keep == 0) return {};
  return prune_meeting_audio(*library, keep);
}

std::vector<std::string> prune_meeting_audio(LibraryState& library, std::uint64_t keep) {
  const std::vector<Meeting> meetings = query_all_meetings(library.db);
  std::vector<std::string> pruned;
  for (std::size_t i = keep; i < meetings.size(); ++i) {
    const Meeting& meeting = meetings[i];
    if (may_prune(library, meeting) && prune_one(library.db, meeting)) pruned.push_back(meeting.id);
  }
  return pruned;
}

std::expected<void, std::string> remove_original_audio(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return {};
    return std::unexpected(os_error_text(error));
  }
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return std::unexpected(os_error_text(error));
    if (!is_original_copy(entries->path().filename().native())) continue;
    if (auto removed = remove_file_if_present(entries->path()); !removed) return removed;
  }
  if (error) return std::unexpected(os_error_text(error));
  return {};
}

std::expected<void, std::string> remove_file_if_present(const fs::path& path) {
  // ENOTDIR: a folder on the way is a file, so the file is not there either.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return std::unexpected(last_os_error_text());
}

namespace {

// The regular files under the listed folder; subfolders that cannot be listed and
// entries that cannot be read count 0.
std::uint64_t readable_size(fs::directory_iterator entries) {
  std::error_code error;
  std::uint64_t total = 0;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::file_status status = entries->symlink_status(error);
    if (error) continue;
    if (fs::is_regular_file(status)) {
      const std::uintmax_t size = entries->file_size(error);
      if (!error) total += size;
    } else if (fs::is_directory(status)) {
      fs::directory_iterator inner(entries->path(), error);
      if (!error) total += readable_size(std::move(inner));
    }
  }
  return total;
}

}  // namespace

std::uint64_t folder_size(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (!error) return readable_size(std::move(entries));
  // A folder that is gone holds nothing; one that is there but unreadable is named, as
  // its bytes are missing from the total.
  if (error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
    log_warn(kLogMeeting, "Could not read the meeting folder {}: {}", path_to_utf8_text(folder), os_error_text(error));
  return 0;
}

std::string map_imported_audio_delete_error(const std::string& error) {
  return fmt::format("Could not delete imported audio: {}", error);
}

}  // namespace tovalmie
