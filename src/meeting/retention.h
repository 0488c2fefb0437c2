// Audio retention: deleting the audio of older transcribed meetings, and the small file
// operations the meeting delete and the storage measure share with it.
//
// Policy (two settings): `delete_audio_after_transcript` keeps no audio once a meeting
// has its transcript; otherwise `audio_retention_count` N > 0 keeps the audio of the
// newest N meetings (counted over all meetings, whatever their status) and 0 keeps all.
//
// A pruned meeting keeps its row, transcript, segments, notes and text files; its audio
// files and any imported "original.*" copy are deleted, its folder is recorded in
// `retained_meeting_folders` (so its text files stay reachable) and its audio paths are
// blanked ('' and NULL). Pruning is one-way. A meeting that is recording, has a queued
// or running job, is not "ready" or has a blank transcript is never touched.
//
// On disk: files are removed one by one and never through a symbolic link's target; a
// meeting folder is removed only when it is empty (rmdir), never recursively.
//
// Threads and locks: `apply_audio_retention_policy` takes the settings lock, releases
// it, then holds the library lock for the whole pass: call it with neither held.
// `prune_meeting_audio` expects the library lock held. The file functions take no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/state.h"

namespace tovalmie {

// Applies the policy of the current settings; answers the ids of the meetings whose
// audio was removed (possibly none). Never fails: problems are logged and the meeting
// concerned is tried again next time.
std::vector<std::string> apply_audio_retention_policy(AppState& state);

// Prunes every eligible meeting after the newest `keep` ones; answers the pruned ids,
// newest first.
std::vector<std::string> prune_meeting_audio(LibraryState& library, std::uint64_t keep);

// Deletes the imported original copies in `folder` (not in subfolders): files whose
// stem is exactly "original" and whose extension in ASCII lower case is wav, mp3, m4a,
// aac, ogg, oga, flac or webm. A missing folder or file (also one whose path leads
// through a file) is no error; the first other failure stops it and is returned as the
// OS error text.
std::expected<void, std::string> remove_original_audio(const std::filesystem::path& folder);

// Removes the file (a symbolic link itself, never its target); a missing file (also
// one whose path leads through a file) is no error. The error is the OS error text.
std::expected<void, std::string> remove_file_if_present(const std::filesystem::path& path);

// Bytes of the regular files under `folder`, recursively. Symbolic links and other
// entries count 0 and are not followed, and so does what cannot be read inside the
// folder. A folder that is not there (or is not a folder) counts 0; so does one that is
// there but cannot be listed (permissions, a link loop, a failing disk), which is logged
// as a warning "Could not read the meeting folder {folder}: {OS error}". Never fails.
std::uint64_t folder_size(const std::filesystem::path& folder);

// "Could not delete imported audio: {}" for a failed `remove_original_audio`.
std::string map_imported_audio_delete_error(const std::string& error);

}  // namespace tovalmie
