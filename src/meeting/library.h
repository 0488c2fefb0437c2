// The meeting library file: its tables, and opening it at start-up.
//
// `meetings.sqlite3` in the data folder holds eight tables (meetings,
// retained_meeting_folders, transcript_segments, summary_templates,
// speaker_job_timings, processing_jobs, recording_checks, stale_text_files), two
// indexes (idx_meetings_started_at, idx_segments_meeting) and the four triggers that
// fill stale_text_files.
//
// Invariants of the file:
// - Every CREATE is "IF NOT EXISTS", so opening a current file changes nothing.
// - Columns that earlier versions lacked are added by `meeting_column_migrations`, one
//   ALTER TABLE ... ADD COLUMN each, in a fixed order. Added columns come last in a
//   migrated table, so readers always name their columns (never SELECT *).
// - Foreign keys are switched on per connection; deleting a meeting deletes its
//   segments, jobs, receipt and retained folder row.
// - Times are RFC 3339 UTC text with the offset +00:00; booleans are 0 and 1; lists
//   and maps are JSON text. The default rollback journal is kept (no WAL).
// - A new file is created owner-only (0600); SQLite's journal copies that mode.
//
// A library that another program holds (a database browser with a transaction open)
// does not hold up the start: it gets a second to be free, then the start goes on with
// the library marked as held (`kLibraryHeldText`), and the commands that answer with the
// library's error try again each time (`current_library_error`), so the library is used
// as soon as that program lets go. A damaged file and a full disk get texts of their own.
//
// Threads: `open_meeting_library` runs once on the main thread before the connection
// moves into `LibraryState` (core/state.h); from then on the connection is used only
// under the library lock, `current_library_error` included.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/state.h"
#include "db/sqlite.h"

namespace tovalmie {

inline constexpr std::string_view kMeetingLibraryFileName = "meetings.sqlite3";
inline constexpr std::string_view kFallbackDatabaseError = "Failed to create fallback meeting database";
inline constexpr std::string_view kLibraryHeldText =
    "Another program is using the meeting library at {}. Close it, and Tovalmie opens the library as soon as it is "
    "free.";
inline constexpr std::string_view kLibraryDamagedText =
    "The meeting library at {} is damaged ({}). Move it aside or put back a copy from a backup, then restart "
    "Tovalmie.";

// The schema batch: foreign keys on, then every table but recording_checks and both
// indexes, in the order the tables depend on each other.
extern const std::string_view meeting_library_schema;
// Created on its own after the batch; its failure is only a warning.
extern const std::string_view recording_checks_schema;
// `stale_text_files` and its triggers (meeting/text_files.h), after the migrations; its
// failure is only a warning.
extern const std::string_view stale_text_files_schema;
// The ten additive column migrations, in the order they must run.
extern const std::array<std::string_view, 10> meeting_column_migrations;

struct OpenedLibrary {
  Connection db;
  // The error to answer library commands with, set when the file could not be opened
  // or initialised.
  std::optional<std::string> library_error;
  // Another program held the file: nothing after the opening ran, and the error says so.
  bool held_elsewhere = false;
};

// What the steps after opening found.
struct LibraryInitialization {
  // Another program held the file for longer than a second; nothing was done.
  bool held_elsewhere = false;
  // The text to answer library commands with, none when the library is usable.
  std::optional<std::string> error;
};

// Opens (creating when missing) `data_dir`/meetings.sqlite3 and brings its schema up to
// date. Never fails as a whole: a file that cannot be opened gives an empty in-memory
// database and the error text; a failed schema batch keeps the partly initialised
// file with its own error text. Fails only when even the in-memory database cannot
// be opened (`kFallbackDatabaseError`). The data folder must already exist.
std::expected<OpenedLibrary, std::string> open_meeting_library(const std::filesystem::path& data_dir);

// The steps after opening, for any connection (`path` names the file in texts): the
// schema batch, the receipt table and the migrations. The batch failing because another
// program holds the file ends the steps at once (`held_elsewhere`); any other failure is
// the error text: `kLibraryDamagedText` for a damaged file, else "Could not initialize
// the meeting library: {}. Check free disk space and restart Tovalmie.". Leaves the
// connection's busy time-out at its usual 5 seconds.
LibraryInitialization initialize_meeting_library(Connection& db, const std::filesystem::path& path);

// The library's error for the commands that answer with it. While another program held
// the library at start-up, each call first runs the start-up steps still owed to it
// (`LibraryState::finish_opening`); once they ran, the library is used like any other.
// The caller holds the library lock.
const std::optional<std::string>& current_library_error(LibraryState& library);

}  // namespace tovalmie
