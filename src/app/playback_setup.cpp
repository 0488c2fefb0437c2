#include "app/playback_setup.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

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

// Where `folder` really leads (a link to "/etc" is "/etc"), when it is safe.
std::optional<fs::path> safe_folder(const fs::path& folder, const fs::path& home) {
  std::error_code ec;
  fs::path normal = folder.is_absolute() ? fs::weakly_canonical(folder, ec) : folder;
  if (ec) normal = folder.lexically_normal();
  if (!is_safe_playback_folder(normal, home)) return std::nullopt;
  return normal;
}

void add_unique(std::vector<fs::path>& folders, const fs::path& folder) {
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
}

void add_folder(std::vector<fs::path>& folders, const fs::path& folder, const fs::path& home) {
  if (auto safe = safe_folder(folder, home)) return add_unique(folders, *safe);
  log_warn(kLogMain, "Left {} out of the folders the page may play audio from", folder.string());
}

// Only the paths: reading every meeting whole (every transcript) would make the start
// grow with the library.
constexpr std::string_view kStoredAudioPathsSql =
    "SELECT microphone_path, system_audio_path, mixed_audio_path FROM meetings";

// The folder for each stored meeting folder, as `meeting_playback_folder` finds it. Most
// meetings share the folder that holds theirs, so each such folder is resolved once.
struct PlaybackFolders {
  fs::path home;
  std::vector<fs::path> folders;
  std::set<fs::path> added;
  std::set<fs::path> seen_meeting_folders;
  std::map<fs::path, std::optional<fs::path>> holders;
  // Holders found safe, by the text of the paths that led to them: the next meeting in
  // one of them is done without a path being made.
  std::unordered_set<std::string> safe_holder_texts;

  void add(const fs::path& folder) {
    if (added.insert(folder).second) folders.push_back(folder);
  }
  void add_meeting_folder_of(std::string_view audio_path) {
    const std::string_view holder_text = holder_text_of(audio_path);
    if (!holder_text.empty() && safe_holder_texts.contains(std::string(holder_text))) return;
    const fs::path meeting_folder = fs::path(audio_path).parent_path();
    if (meeting_folder.empty() || !meeting_folder.has_parent_path()) return;
    if (!seen_meeting_folders.insert(meeting_folder).second) return;
    auto holder = holders.find(meeting_folder.parent_path());
    if (holder == holders.end())
      holder = holders.emplace(meeting_folder.parent_path(), safe_folder(meeting_folder.parent_path(), home)).first;
    if (holder->second) {
      if (!holder_text.empty()) safe_holder_texts.emplace(holder_text);
      return add(*holder->second);
    }
    if (auto own = safe_folder(meeting_folder, home)) add(*own);
  }

  // The text before the last two separators ("/m/F/a.wav" gives "/m"), when that is the
  // path of the folder holding the file's folder: no empty part ("//", a trailing "/")
  // that a path would read differently. Empty otherwise.
  static std::string_view holder_text_of(std::string_view audio_path) {
    if (audio_path.empty() || audio_path.back() == '/' || audio_path.find("//") != std::string_view::npos) return {};
    const std::size_t file = audio_path.rfind('/');
    if (file == std::string_view::npos || file == 0) return {};
    const std::size_t folder = audio_path.rfind('/', file - 1);
    if (folder == std::string_view::npos || folder == 0) return {};
    return audio_path.substr(0, folder);
  }
};

// The audio paths a meeting stores, the mix only when present.
std::vector<std::string> audio_paths(const Meeting& meeting) {
  std::vector<std::string> paths{meeting.microphone_path, meeting.system_audio_path};
  if (meeting.mixed_audio_path) paths.push_back(*meeting.mixed_audio_path);
  std::erase_if(paths, [](const std::string& path) { return path.empty(); });
  return paths;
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

std::optional<fs::path> meeting_playback_folder(const fs::path& audio_path, const fs::path& home) {
  const fs::path meeting_folder = audio_path.parent_path();
  if (meeting_folder.empty() || !meeting_folder.has_parent_path()) return std::nullopt;
  if (auto holder = safe_folder(meeting_folder.parent_path(), home)) return holder;
  // The home folder is never opened whole: what is recorded there is played meeting by
  // meeting.
  return safe_folder(meeting_folder, home);
}

std::vector<fs::path> setup_playback_folders(AppState& state) {
  const fs::path home = home_dir(current_path_inputs());
  std::vector<fs::path> folders;
  add_folder(folders, app_data_dir() / "meetings", home);
  add_folder(folders, legacy_data_dir() / "meetings", home);
  std::optional<std::string> recording_directory = state.settings.lock()->recording_directory;
  if (recording_directory && !recording_directory->empty()) {
    const fs::path recordings(*recording_directory);
    if (auto safe = safe_folder(recordings, home))
      add_unique(folders, *safe);
    else if (safe_folder(recordings / "meeting", home))  // the home folder
      log_info(kLogMain, "The page may play audio from each meeting's own folder in {}, not from all of it",
               recordings.string());
    else
      log_warn(kLogMain, "Left {} out of the folders the page may play audio from", recordings.string());
  }
  PlaybackFolders stored{.home = home, .folders = std::move(folders), .added = {}, .seen_meeting_folders = {},
                         .holders = {}, .safe_holder_texts = {}};
  stored.added.insert(stored.folders.begin(), stored.folders.end());
  auto library = state.library.lock();
  auto paths = library->db.prepare(kStoredAudioPathsSql);
  while (paths && paths->step().value_or(false)) {
    for (int column = 0; column < 3; ++column) {
      const std::optional<std::string_view> path = paths->column_text_view(column);
      if (path && !path->empty()) stored.add_meeting_folder_of(*path);
    }
  }
  return std::move(stored.folders);
}

void allow_meeting_playback(const Shell& shell, const Meeting& meeting) {
  const auto paths = audio_paths(meeting);
  if (paths.empty() || !shell.allow_playback_folder) return;
  const auto folder = meeting_playback_folder(paths.front(), home_dir(current_path_inputs()));
  if (!folder) {
    log_warn(kLogMain, "Left {} out of the folders the page may play audio from",
             fs::path(paths.front()).parent_path().string());
    return;
  }
  if (auto allowed = shell.allow_playback_folder(*folder); !allowed)
    log_warn(kLogMain, "Could not allow playback from {}: {}", folder->string(), allowed.error());
}

}  // namespace tovalmie
