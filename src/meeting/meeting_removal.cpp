#include "meeting/meeting_removal.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "meeting/folders.h"
#include "meeting/retention.h"
#include "meeting/text_files.h"
#include "util/log.h"
#include "util/os_error.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRemovalPrefix = ".";
constexpr std::string_view kRemovalSuffix = ".deleting";

// Every folder a meeting row leads to: its first stored audio path's parent, else its
// retained folder.
constexpr std::string_view kMeetingFolderSourcesSql =
    "SELECT m.microphone_path, m.system_audio_path, m.mixed_audio_path, r.path FROM meetings m "
    "LEFT JOIN retained_meeting_folders r ON r.meeting_id = m.id";

// What a meeting keeps in its folder, besides the imported originals.
constexpr std::array<std::string_view, 6> kMeetingFileNames = {
    kMicrophoneTrackName, kSystemAudioTrackName, kMixedTrackName, "meeting.wav.partial",
    kTranscriptFileName,  kNotesFileName};

void remove_logged(const fs::path& path) {
  if (auto removed = remove_file_if_present(path); !removed)
    log_warn(kLogMeeting, "Could not delete {}: {}", path.string(), removed.error());
}

}  // namespace

fs::path removal_folder_path(const fs::path& folder) {
  return folder.parent_path() /
         (std::string(kRemovalPrefix) + folder.filename().string() + std::string(kRemovalSuffix));
}

std::optional<fs::path> folder_before_removal(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.size() <= kRemovalPrefix.size() + kRemovalSuffix.size() || !name.starts_with(kRemovalPrefix) ||
      !name.ends_with(kRemovalSuffix))
    return std::nullopt;
  const std::string original =
      name.substr(kRemovalPrefix.size(), name.size() - kRemovalPrefix.size() - kRemovalSuffix.size());
  if (original == "." || original == "..") return std::nullopt;
  return path.parent_path() / original;
}

void remove_renamed_meeting_folder(const fs::path& renamed, const fs::path& original,
                                   const std::vector<std::string>& names) {
  for (std::string_view name : kMeetingFileNames) remove_logged(renamed / name);
  for (const std::string& name : names)
    if (!name.empty() && name != "." && name != "..") remove_logged(renamed / name);
  if (auto removed = remove_original_audio(renamed); !removed)
    log_warn(kLogMeeting, "Could not delete imported audio in {}: {}", renamed.string(), removed.error());
  if (::rmdir(renamed.c_str()) == 0 || errno == ENOENT) return;
  // The user's own files: back where they were, unless the name was taken meanwhile.
  std::error_code taken;
  if (fs::symlink_status(original, taken).type() != fs::file_type::not_found) return;
  if (::rename(renamed.c_str(), original.c_str()) != 0)
    log_warn(kLogMeeting, "Could not put back {}: {}", original.string(), last_os_error_text());
}

std::set<fs::path> library_meeting_folders(Connection& db) {
  std::set<fs::path> folders;
  auto select = db.prepare(kMeetingFolderSourcesSql);
  if (!select) return folders;
  while (select->step().value_or(false)) {
    std::optional<fs::path> folder =
        audio_folder_of(text_or_empty(*select, 0), text_or_empty(*select, 1), text_or_empty(*select, 2));
    if (!folder) {
      const std::string retained = text_or_empty(*select, 3);
      if (!retained.empty()) folder = fs::path(retained);
    }
    if (folder) folders.insert(std::move(*folder));
  }
  return folders;
}

std::size_t settle_interrupted_removals(Connection& db, const std::vector<fs::path>& roots) {
  const std::set<fs::path> in_use = library_meeting_folders(db);
  std::set<fs::path> parents(roots.begin(), roots.end());
  for (const fs::path& folder : in_use) parents.insert(folder.parent_path());

  std::size_t settled = 0;
  for (const fs::path& parent : parents) {
    std::error_code error;
    std::vector<fs::path> renamed;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
      std::error_code status_error;
      if (folder_before_removal(it->path()) && fs::is_directory(it->symlink_status(status_error)))
        renamed.push_back(it->path());
    }
    for (const fs::path& folder : renamed) {
      const fs::path original = *folder_before_removal(folder);
      ++settled;
      if (!in_use.contains(original)) {
        remove_renamed_meeting_folder(folder, original);
        continue;
      }
      // The row was never deleted: the meeting comes back whole.
      std::error_code taken;
      if (fs::symlink_status(original, taken).type() != fs::file_type::not_found)
        log_warn(kLogMeeting, "Could not restore meeting folder {}: the name is taken", original.string());
      else if (::rename(folder.c_str(), original.c_str()) != 0)
        log_warn(kLogMeeting, "Could not restore meeting folder {}: {}", original.string(), last_os_error_text());
      else
        log_info(kLogMeeting, "Restored meeting folder {} after an interrupted delete", original.string());
    }
  }
  return settled;
}

}  // namespace tovalmie
