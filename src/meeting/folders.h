// Meeting folders: where they live, how they are named, how a stored meeting's folder
// is found again, how it follows a new title, and how it is shown in the file manager.
//
// Layout on disk:
//   {recording folder}/{local start "%Y-%m-%d %H%M"} {cleaned title}[ (n)]/
//     microphone.wav, system-audio.wav, meeting.wav, transcript.txt, notes.md,
//     original.{ext} (imported meetings)
//
// Invariants:
// - A folder name is at most 80 characters and at most 240 bytes (Linux allows 255),
//   never empty, never "." or "..", and holds no "/" or control character; the meeting
//   id is the name of last resort.
// - The library keeps no folder column: a meeting's folder is the parent of its first
//   stored audio path, or, once retention has blanked those, its row in
//   `retained_meeting_folders`.
// - New meeting folders are owner-only (0700): recordings are private.
// - A rename never replaces an entry that appeared at the target meanwhile; when the
//   new paths cannot be stored, the folder is moved back so paths and folder agree.
// - A rename moves the folder aside to ".{meeting id}.moving" first, stores the new
//   paths, then gives it the new name. A folder found under such a name at start-up
//   was cut off by a kill: it goes where the meeting's row expects it, the old name
//   before the paths were stored, the new one after. Under a name taken meanwhile, the
//   row is given a free name first and the folder follows, in the same order.
// - A folder moves only when it holds every track of its meeting and no other
//   meeting's: a folder another meeting stores files in (or below) keeps its name, so
//   no row is left naming a folder that moved away.
//
// Threads and locks: `meeting_folder_path`, `rename_meeting_folder`,
// `settle_interrupted_folder_moves` and `save_relocated_paths` use the library
// connection, so the caller holds the library lock (core/state.h), or runs at start-up
// before anyone else can. `create_meeting_folder` is called by the recorder and the
// import under that lock so that no two starts pick the same free name. The naming
// functions are pure; `reveal_folder` is called by commands on the main thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "meeting/records.h"

namespace tovalmie {

struct LibraryState;  // core/state.h

inline constexpr std::size_t kMaxFolderNameChars = 80;
inline constexpr std::size_t kMaxFolderNameBytes = 240;
// The names of the layout above, shared by the recorder, the import, processing and
// the audio server.
inline constexpr std::string_view kMeetingsFolderName = "meetings";
inline constexpr std::string_view kMicrophoneTrackName = "microphone.wav";
inline constexpr std::string_view kSystemAudioTrackName = "system-audio.wav";
inline constexpr std::string_view kMixedTrackName = "meeting.wav";
inline constexpr std::string_view kFolderMissingError = "The folder does not exist anymore";

// Whether `path` is a folder, links followed (a file, a missing path or an unreadable
// status is not).
bool is_existing_folder(const std::filesystem::path& path);

// The recording folder: `recording_directory` unchanged (blanks around it kept) when
// present and not blank, else "meetings" in the data folder. Creates nothing.
std::filesystem::path meetings_root(const std::optional<std::string>& recording_directory);

// The folder name of a meeting: its start in local time ("%Y-%m-%d %H%M", empty when
// `started_at` is not RFC 3339), a blank and the title made safe for a file name (a
// leading "YYYY-MM-DD hh:mm" stamp dropped, forbidden characters blanked, white space
// runs joined), cut to 80 characters and 240 bytes, trailing dots and blanks removed;
// `fallback` (the meeting id) when nothing is left.
std::string meeting_folder_name(std::string_view started_at, std::string_view title, std::string_view fallback);

// The first of parent/name, parent/"name (2)", parent/"name (3)", ... that does not
// exist (an entry whose status cannot be read counts as free). `current` counts as free
// though it exists: a meeting's own folder is no clash with itself.
std::filesystem::path unique_folder_path(const std::filesystem::path& parent, std::string_view name,
                                         const std::optional<std::filesystem::path>& current = std::nullopt);

// Creates the folder of a new meeting: `unique_folder_path` under `meetings_root`,
// named by `meeting_folder_name` with the id as fallback, missing parents included,
// each new folder 0700. The error is the OS error text; callers put it in their own
// sentence ("Failed to create meeting recording folder: {}").
std::expected<std::filesystem::path, std::string> create_meeting_folder(
    const std::optional<std::string>& recording_directory, std::string_view started_at, std::string_view title,
    std::string_view meeting_id);

// The parent of the first non-empty of the microphone, system-audio and mixed paths
// that has a parent; none otherwise.
std::optional<std::filesystem::path> audio_folder_of(const Meeting& meeting);
// The same over the stored texts (an absent mix is empty).
std::optional<std::filesystem::path> audio_folder_of(std::string_view microphone_path,
                                                     std::string_view system_audio_path,
                                                     std::string_view mixed_audio_path);

// `audio_folder_of`, else the meeting's `retained_meeting_folders` path; none when there
// is neither or the query fails. Does not check that the folder exists.
std::optional<std::filesystem::path> meeting_folder_path(Connection& db, const Meeting& meeting);

// Makes the meeting's folder name follow its title and start time: moves the folder
// within its parent and stores the moved audio paths and retained folder. Does nothing
// for the active recording, a meeting "recording" or "processing", a meeting without
// an existing folder, or a folder already named right. Never fails: a refused move is
// logged as a warning and changes nothing (also when a track of the meeting lies
// outside the folder, another meeting stores files in it, or another meeting's stored
// paths name the new name); a failed save is logged as an error and the folder is
// moved back. The caller rewrites the text files afterwards.
void rename_meeting_folder(LibraryState& library, std::string_view meeting_id);

// Where a rename sets the folder aside: ".{meeting id}.moving" beside `folder`; none
// when the id cannot name a folder.
std::optional<std::filesystem::path> moving_folder_path(const std::filesystem::path& folder,
                                                        std::string_view meeting_id);

// Start-up: puts every folder a killed rename left set aside in `parents` (the meetings
// folders and those holding the library's meeting folders) where its meeting's row
// expects it; when that name is taken, under the first free name beside it, stored in
// the row before the folder moves. One without a meeting, or not the user's own, is
// left as it is (logged). Returns how many it put back.
std::size_t settle_interrupted_folder_moves(Connection& db, const std::set<std::filesystem::path>& parents);

// `folder` joined with the final file name of `stored_path`, as text (lossy UTF-8). An
// empty path stays empty; a path without a final file name ("/", "a/..") is returned
// unchanged.
std::string rebase_into_folder(const std::filesystem::path& folder, std::string_view stored_path);

// Stores a moved meeting's three audio paths (the mixed one null when absent) and its
// retained folder (when it has such a row) in one transaction; rolled back on failure.
DbResult<void> save_relocated_paths(Connection& db, std::string_view meeting_id, std::string_view microphone_path,
                                    std::string_view system_audio_path,
                                    const std::optional<std::string>& mixed_audio_path,
                                    const std::filesystem::path& folder);

// Hands a "file://" URI to the desktop. Returns once the handler is started, without
// waiting for it; the error is the launcher's own message.
using FolderLauncher = std::function<std::expected<void, std::string>(const std::string& uri)>;

// The desktop's default handler for `uri` (GIO), started without a shell.
std::expected<void, std::string> launch_default_handler(const std::string& uri);

// The "file://" URI of an absolute path, every byte that needs it percent-encoded.
std::expected<std::string, std::string> file_uri(const std::filesystem::path& absolute_path);

// Shows an existing folder in the file manager: `kFolderMissingError` when `path` is
// missing or not a folder (links followed); otherwise its absolute URI goes to
// `launch`, whose error is returned as it stands.
std::expected<void, std::string> reveal_folder(const std::filesystem::path& path,
                                               const FolderLauncher& launch = launch_default_handler);

}  // namespace tovalmie
