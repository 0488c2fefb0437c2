#include "app/playback_setup.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "meeting/records.h"
#include "util/log.h"
#include "util/paths.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

// Folders of the system whose content is never meeting audio.
constexpr std::array<std::string_view, 14> kSystemFolders = {
    "/bin", "/boot", "/dev", "/etc", "/lib", "/lib64", "/proc", "/run", "/sbin", "/sys", "/usr", "/var", "/root", "/snap"};

bool is_within(const fs::path& folder, const fs::path& inside) {
  auto f = folder.begin();
  auto i = inside.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (i == inside.end() || *f != *i) return false;
  }
  return true;
}

void add_folder(std::vector<fs::path>& folders, const fs::path& folder, const fs::path& home) {
  // Judged where it really leads: a link to "/etc" is "/etc".
  std::error_code ec;
  fs::path normal = folder.is_absolute() ? fs::weakly_canonical(folder, ec) : folder;
  if (ec) normal = folder.lexically_normal();
  if (!is_safe_playback_folder(normal, home)) {
    log_warn(kLogMain, "Left {} out of the folders the page may play audio from", folder.string());
    return;
  }
  if (std::find(folders.begin(), folders.end(), normal) == folders.end()) folders.push_back(normal);
}

}  // namespace

bool is_safe_playback_folder(const fs::path& folder, const fs::path& home) {
  if (!folder.is_absolute()) return false;
  const fs::path normal = folder.lexically_normal();
  fs::path trimmed = normal;
  if (trimmed.has_filename() == false && trimmed != trimmed.root_path()) trimmed = trimmed.parent_path();
  if (trimmed == trimmed.root_path()) return false;
  if (!home.empty() && is_within(trimmed, home.lexically_normal())) return false;  // home itself or above it
  for (std::string_view system : kSystemFolders)
    if (is_within(fs::path(system), trimmed)) return false;
  return true;
}

std::vector<fs::path> setup_playback_folders(AppState& state) {
  const fs::path home = home_dir(current_path_inputs());
  std::vector<fs::path> folders;
  add_folder(folders, app_data_dir() / "meetings", home);
  add_folder(folders, legacy_data_dir() / "meetings", home);
  std::optional<std::string> recording_directory = state.settings.lock()->recording_directory;
  if (recording_directory && !recording_directory->empty()) add_folder(folders, fs::path(*recording_directory), home);
  auto library = state.library.lock();
  for (const Meeting& meeting : query_all_meetings(library->db)) {
    std::vector<std::string> paths{meeting.microphone_path, meeting.system_audio_path};
    if (meeting.mixed_audio_path) paths.push_back(*meeting.mixed_audio_path);
    for (const std::string& path : paths) {
      if (path.empty()) continue;
      const fs::path root = fs::path(path).parent_path().parent_path();
      if (root.empty() || !fs::path(path).has_parent_path() || !fs::path(path).parent_path().has_parent_path())
        continue;
      add_folder(folders, root, home);
    }
  }
  return folders;
}

}  // namespace tovalmie
