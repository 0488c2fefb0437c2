// Removing a meeting's folder so that a kill at any moment leaves the whole meeting in
// the library or none of it.
//
// The library row decides. `delete_meeting` (library_edits.h) first renames the
// meeting's folder to a hidden name beside it, ".{name}.deleting", then deletes the row,
// then removes the meeting's files from the renamed folder. So on disk:
// - a ".deleting" folder whose original name a meeting of the library still points at
//   was cut off before the row went: the next start renames it back, and the meeting
//   is listed with all its files;
// - any other ".deleting" folder belongs to a meeting that is gone: the next start
//   removes the meeting's files from it.
// A folder that still holds files the meeting did not make (the user's own) after the
// meeting's files are removed goes back to its original name, with those files in it.
//
// Threads and locks: `settle_interrupted_removals` reads the library connection (the
// caller holds the library lock, or runs at start-up before anyone else can); the
// other functions touch only the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace tovalmie {

// parent/".{name}.deleting" for parent/name.
std::filesystem::path removal_folder_path(const std::filesystem::path& folder);

// The folder that `path` stood for before it was renamed for removal; none when its
// name is not such a name.
std::optional<std::filesystem::path> folder_before_removal(const std::filesystem::path& path);

// Removes from `renamed` the files a meeting keeps there (the three tracks, the partial
// mix, transcript.txt, notes.md, imported originals) and the extra `names` (the file
// names of the meeting's stored audio paths), then the folder itself. A folder that is
// not empty then goes back to `original`, unless something took that name meanwhile.
// Failures are logged as warnings; what stays is settled again at the next start.
void remove_renamed_meeting_folder(const std::filesystem::path& renamed, const std::filesystem::path& original,
                                   const std::vector<std::string>& names = {});

// The folder of every meeting of the library (`meeting_folder_path`); unreadable rows
// are left out.
std::set<std::filesystem::path> library_meeting_folders(Connection& db);

// Start-up: settles every ".deleting" folder in `roots` and in the parents of the
// library's meeting folders, as described above. Returns how many it settled.
std::size_t settle_interrupted_removals(Connection& db, const std::vector<std::filesystem::path>& roots);

}  // namespace tovalmie
