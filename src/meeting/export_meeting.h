// The export command's body: one stored meeting written in one of ten formats to a file
// the page chose, and the rules every export destination follows.
//
// Formats (exact, case-sensitive ids): "markdown", "text", "docx", "pdf", "srt", "vtt",
// "json", and the byte copies "mixed_audio", "microphone_audio", "system_audio".
//
// Destination rules (also for template exports):
// - the path must be absolute and hold no NUL byte, and is otherwise used as given: no extension added, no
//   folder created;
// - a destination inside the program's own data, models or log folders is refused
//   (links resolved, a link at the destination itself too), so a fault in the page can
//   never overwrite the library, the settings or a model;
// - a destination that exists and is not a regular file (or a link to one) is refused:
//   the write replaces the file by a rename, which would put a file in place of a
//   device, a pipe or a folder;
// - the file is written as `write_export_file` writes (util/fs.h): a failed or killed
//   export leaves an existing file as it was and nothing else behind, a replaced file
//   keeps its mode, a new one gets the user's usual mode, and a link at the
//   destination is followed.
//
// Threads and locks: `export_meeting` takes the library lock itself; call it with no
// lock held. Documents are rendered and written under the lock; an audio track's path
// is read under it and the copy (hundreds of megabytes) runs after it is released.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "util/fs.h"

namespace tovalmie {

inline constexpr std::string_view kUnsupportedExportFormat = "Unsupported meeting export format";
inline constexpr std::string_view kExportDestinationNotAbsolute = "Choose a full path for the exported file";
inline constexpr std::string_view kExportDestinationOwnFolder = "Choose a destination outside Tovalmie's own folders";
inline constexpr std::string_view kExportDestinationHoldsNul = "Choose a destination whose path holds no NUL character";
inline constexpr std::string_view kExportDestinationNotAFile =
    "Choose a file as the destination: this path is a folder, a device or a pipe";

// The data, models and log folders of the current environment.
std::vector<std::filesystem::path> own_folders();

// Refuses a destination holding a NUL byte, a relative one, one inside (or equal to)
// any of `own`, and one that exists and is not a regular file (links followed).
std::expected<void, std::string> check_export_destination(const std::filesystem::path& destination,
                                                          const std::vector<std::filesystem::path>& own);

// Writes the meeting `meeting_id` as `format` to `destination`. Errors, in the order
// checked: "Meeting not found", `kUnsupportedExportFormat`, the destination's refusals,
// "That audio track is not available yet", "Failed to load transcript segments: {}",
// then the format's own write texts ("Failed to export Markdown: {}", "Failed to export
// captions: {}", the PDF and Word texts, ...).
std::expected<void, std::string> export_meeting(Guarded<LibraryState>& library, std::string_view meeting_id,
                                                std::string_view format, const std::string& destination,
                                                const std::vector<std::filesystem::path>& own = own_folders());

}  // namespace tovalmie
