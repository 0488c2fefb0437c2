// Which folders the page may play meeting audio from once the program has started: the
// default meetings folders, the recording folder of the settings, and the folder that
// holds each stored meeting's folder (so meetings recorded into an earlier recording
// folder stay playable after the setting changed).
//
// Folders are judged after their symbolic links are resolved. A folder is left out when
// it is not a safe place to open whole: not absolute, the
// root, the home folder itself or a folder above it, or a system folder ("/etc",
// "/usr", "/proc", ...). Such a stored path is logged and skipped.
//
// Threads: any; `setup_playback_folders` takes the settings lock, then (after releasing
// it) the library lock.
#pragma once

#include <filesystem>
#include <vector>

#include "core/state.h"

namespace tovalmie {

// Whether `folder` may be opened for playback as a whole, by the rules above; `home` is
// the user's home folder (empty when unknown).
bool is_safe_playback_folder(const std::filesystem::path& folder, const std::filesystem::path& home);

// The folders, in the order: default meetings folders, recording folder, stored
// meetings' roots; without repeats.
std::vector<std::filesystem::path> setup_playback_folders(AppState& state);

}  // namespace tovalmie
