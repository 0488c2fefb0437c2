// Removing a meeting's files and row so that only that meeting's files go, and so that
// a delete a kill cut off is finished at the next start.
//
// What goes: the meeting's stored audio paths (and the partial mix beside its mix),
// except a path another meeting stores too; "transcript.txt" and "notes.md" in its
// folder; the imported originals in its folder, unless another meeting keeps its files
// there; the folder itself only when nothing else is left in it. Files are named by
// what the meeting stored, never by the names a recording usually gives them, so a
// folder shared with another meeting keeps that meeting's audio. Meetings that share
// the folder have their text files written again afterwards.
//
// Order, the row last (so a failure keeps the meeting listed):
// 1. A note of the pending removal, ".{id}.deleting" beside the folder (in its
//    parent), is written atomically: the meeting's id, folder and audio paths. A folder
//    that cannot be reached (an unmounted drive whose mount folder is gone, a path
//    through a file, no permission) fails here or at step 2, and the meeting stays.
// 2. The files are removed; the first failure stops the delete with its error, the note
//    goes and the row stays (files removed before stay removed; deleting again goes on
//    from there).
// 3. The row goes (its cascades with it), then the folder when empty, the text files
//    of the meetings sharing it are written again, and the note goes last.
// A kill after step 1 leaves the note; the next start finishes that delete from it
// (the files, the row when it is still there, the empty folder, the note).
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
#include "util/json.h"

namespace tovalmie {

// What a started removal must still do, as its note holds it.
struct PendingRemoval {
  std::string meeting_id;
  std::string folder;              // empty: the meeting has no folder
  std::vector<std::string> audio;  // the stored audio paths, then the partial mix beside the mix
};
void write_json(JsonWriter& writer, const PendingRemoval& removal);
JsonResult<void> read_into(const JsonNode& node, PendingRemoval& out);

// The removal of `meeting`, whose folder is `folder` (`meeting_folder_path`).
PendingRemoval pending_removal_of(const Meeting& meeting, const std::optional<std::filesystem::path>& folder);

// Where the note of `removal` lives: parent/".{id}.deleting" for the folder parent/name
// (letters, digits, "-" and "_" of the id kept, anything else as "_"); none without a
// folder or when the folder has no parent.
std::optional<std::filesystem::path> removal_note_path(const PendingRemoval& removal);

// Step 1. Error: the OS error text.
std::expected<void, std::string> write_removal_note(const PendingRemoval& removal);

// Steps 2 and 3; the note stays when they fail. Errors: "Could not delete meeting
// audio: {}" (also when the library cannot tell which files other meetings use),
// "Could not delete meeting notes: {}", "Could not delete imported audio: {}",
// "Failed to delete meeting: {}" (files gone, row kept).
std::expected<void, std::string> finish_removal(Connection& db, const PendingRemoval& removal);

// The whole delete of a meeting whose checks passed: steps 1 to 3, or only the row for
// a meeting without a folder. Errors: "Could not delete meeting audio: {}" when the
// note cannot be written (nothing changed), and those of `finish_removal`, after which
// the note is removed so the meeting stays as listed.
std::expected<void, std::string> remove_meeting(Connection& db, const Meeting& meeting,
                                                const std::optional<std::filesystem::path>& folder);

// The folder a row of (id, microphone, system audio, mixed audio, retained folder) leads
// to: its first stored audio path's parent, else its retained folder.
std::optional<std::filesystem::path> row_folder(const Statement& row);

// `roots` and the folder holding each meeting's folder (`meeting_folder_path`), where
// start-up looks for what a killed delete or rename left; unreadable rows are left out.
std::set<std::filesystem::path> meeting_folder_parents(Connection& db, const std::vector<std::filesystem::path>& roots);

// Start-up: finishes the removal of every note in `parents` (`meeting_folder_parents`),
// and clears leftovers of a killed note write there. A removal that fails again is
// logged and its note kept for the next start. Returns how many notes it found.
std::size_t settle_interrupted_removals(Connection& db, const std::set<std::filesystem::path>& parents);

}  // namespace tovalmie
