// Removing a meeting's files and row so that only that meeting's files go, and so that
// a delete a kill cut off is finished at the next start.
//
// What goes: the meeting's stored audio paths (and the partial mix beside its mix),
// except a path another meeting stores too; "transcript.txt" and "notes.md" in its
// folder; the imported originals in its folder, unless another meeting keeps its files
// there; the folder itself only when nothing else is left in it. Files are named by
// what the meeting stored, never by the names a recording usually gives them, so a
// folder shared with another meeting keeps that meeting's audio. Meetings that share
// the folder have their text files written again afterwards. A file or folder that is
// not there (also one whose parent is gone) is no error.
//
// Order, the row after the files (so a failure keeps the meeting listed):
// 1. A note of the pending removal, the empty file ".{id}.deleting" beside the folder
//    (in its parent), is created and the parent flushed. It holds nothing, so a full
//    disk still takes it, and the delete that frees space is not refused for want of
//    space. A folder whose parent is gone needs none: nothing of it is there to remove.
//    A parent that refuses the note (no permission, another user's file under its name)
//    fails the delete here, and the meeting stays.
// 2. The files are removed; the first failure stops the delete with its error, the note
//    goes and the row stays (files removed before stay removed; deleting again goes on
//    from there).
// 3. The folder goes when empty, the text files of the meetings sharing it are written
//    again, the row goes (its cascades with it), and the note goes last.
// A kill after step 1 leaves the note; the next start finishes that delete from the
// meeting's row, never from the note, which names the meeting and nothing else. A note
// is followed only when it is a regular file of this user's and lies where a delete of
// a meeting of this library, with that id, puts it; then that meeting's files go as
// above, and the row. A note of this user's for no such meeting (a kill after the row
// went, or a note of another library's) is dropped: removed when empty like every note
// this program writes, else left; anything else is left alone. Each is logged.
//
// Threads and locks: every function uses the library connection; the caller holds the
// library lock, or runs at start-up before anyone else can.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "meeting/records.h"

namespace tovalmie {

// What a removal takes, from the meeting's row.
struct PendingRemoval {
  std::string meeting_id;
  std::string folder;              // empty: the meeting has no folder
  std::vector<std::string> audio;  // the stored audio paths, then the partial mix beside the mix
};

// The removal of `meeting`, whose folder is `folder` (`meeting_folder_path`).
PendingRemoval pending_removal_of(const Meeting& meeting, const std::optional<std::filesystem::path>& folder);

// Where the note of `removal` lives: parent/".{id}.deleting" for the folder parent/name
// (letters, digits, "-" and "_" of the id kept, anything else as "_"); none without a
// folder or when the folder has no parent.
std::optional<std::filesystem::path> removal_note_path(const PendingRemoval& removal);

// Step 1: whether a note was made (or one of this user's was there already); none is
// needed without a folder or when the folder's parent is gone. Error: the OS error text.
std::expected<bool, std::string> write_removal_note(const PendingRemoval& removal);

// Steps 2 and 3 but the note's removal. Errors: "Could not delete meeting audio: {}"
// (also when the library cannot tell which files other meetings use), "Could not delete
// meeting notes: {}", "Could not delete imported audio: {}", "Failed to delete meeting:
// {}" (files gone, row kept).
std::expected<void, std::string> finish_removal(Connection& db, const PendingRemoval& removal);

// The whole delete of a meeting whose checks passed: steps 1 to 3, or only the row for
// a meeting without a folder. Errors: "Could not delete meeting audio: {}" when the
// note cannot be made (nothing changed), and those of `finish_removal`, after which
// the note is removed so the meeting stays as listed.
std::expected<void, std::string> remove_meeting(Connection& db, const Meeting& meeting,
                                                const std::optional<std::filesystem::path>& folder);

// The folder a row of (id, microphone, system audio, mixed audio, retained folder) leads
// to: its first stored audio path's parent, else its retained folder.
std::optional<std::filesystem::path> row_folder(const Statement& row);

// `roots` and the folder holding each meeting's folder (`meeting_folder_path`), where
// start-up looks for what a killed delete or rename left; unreadable rows are left out.
std::set<std::filesystem::path> meeting_folder_parents(Connection& db, const std::vector<std::filesystem::path>& roots);

// Start-up: settles every note in `parents` (`meeting_folder_parents`) as described
// above. A removal that fails again is logged and its note kept for the next start.
// Returns how many notes it followed or removed.
std::size_t settle_interrupted_removals(Connection& db, const std::set<std::filesystem::path>& parents);

}  // namespace tovalmie
