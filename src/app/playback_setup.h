// Which folders the page may play meeting audio from: the default meetings folders, the
// recording folder of the settings, and for each meeting the folder that holds its
// folder (so meetings recorded into an earlier recording folder stay playable after the
// setting changed).
//
// Folders are judged after their symbolic links are resolved. A folder is left out when
// it is not a safe place to open whole: not absolute, the root, the home folder itself
// or a folder above it, or a system folder ("/etc", "/usr", "/proc", ...). When the
// folder holding a meeting's folder is left out (a recording folder that is the home
// folder), the meeting's own folder is allowed instead; as folders appear and move
// while the program runs (a recording starts, audio is imported, a meeting is renamed),
// `allow_meeting_playback` allows the meeting's folder the same way.
//
// Threads: any; `setup_playback_folders` takes the settings lock, then (after releasing
// it) the library lock.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/shell.h"
#include "core/state.h"
#include "meeting/records.h"

namespace tovalmie {

// Whether `folder` may be opened for playback as a whole, by the rules above; `home` is
// the user's home folder (empty when unknown).
bool is_safe_playback_folder(const std::filesystem::path& folder, const std::filesystem::path& home);

// The folder that lets the page play the meeting audio file `audio_path`: the folder
// holding the meeting's folder when it is safe, else the meeting's folder when that is
// safe, each with its links resolved. None for a path without a parent's parent or when
// neither folder is safe.
std::optional<std::filesystem::path> meeting_playback_folder(const std::filesystem::path& audio_path,
                                                             const std::filesystem::path& home);

// The folders, in the order: default meetings folders, recording folder, stored
// meetings' folders; without repeats.
std::vector<std::filesystem::path> setup_playback_folders(AppState& state);

// Asks `shell` to allow `meeting_playback_folder` of the meeting's first stored audio
// path. A meeting without audio paths adds nothing; a refusal is logged.
void allow_meeting_playback(const Shell& shell, const Meeting& meeting);

}  // namespace tovalmie
