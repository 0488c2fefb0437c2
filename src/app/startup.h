// Program start-up: everything that must exist before the first command is served, and
// the window-free background set-up that follows it.
//
// `start_application` runs, in this order, each step to its end:
//   1. settings loaded (`load_settings`)           7-8. library opened and migrated
//   2. models folder created                          (in-memory fallback, `library_error`)
//   3. engine holder built, nothing loaded         9. earlier audio paths rewritten
//   4. start time, empty download registry        10. interrupted meetings repaired
//   5. earlier product's library moved            11. `AppState` built
//   6. "meetings" created in the data folder      12. orphan extraction folders removed
//
// What start-up guarantees on disk:
// - The earlier library moves with its "-wal" and "-shm" companions all together or not
//   at all: only when the data folder has no "meetings.sqlite3" and no name exists on
//   both sides, companions first and the main file last, moved ones put back when a
//   later one fails. So a committed transaction in a "-wal" file never ends up beside
//   another database, and a move a kill cut short (companions already in the data
//   folder, the main file not yet) is finished by the next start.
// - Nothing is copied or replaced: a move is a rename or nothing.
// - Stored audio paths are rewritten only where they start with the earlier folder
//   followed by "/"; a path that merely contains the folder's name elsewhere stays.
// - A library another program holds does not hold up the start (meeting/library.h):
//   steps 8 to 10 and the job marking then run once it is free, from the first
//   command that asks for the library's error.
// - After `recover_interrupted_meetings` no meeting is "recording" or "processing"
//   (unless an update failed, which is logged): meeting status transitions made here:
//     "recording"  -> "interrupted"  tracks repaired (or found unrepairable)
//     "processing" -> "recorded"     half-written mix ("wav.partial") deleted
//   and after `mark_interrupted_jobs` no job is "queued" or "running".
// - A delete cut off by a kill is finished (meeting/meeting_removal.h): its meeting's
//   own files and row are gone, the other meetings' files untouched.
// - A folder rename cut off by a kill is settled (meeting/folders.h): the folder goes
//   where the meeting's row expects it, under the old name or the new.
//
// Threads: `start_application` and the step functions run on the main thread before any
// other thread can reach the state; they take no lock. `mark_interrupted_jobs` and
// `meeting_folder_maintenance` take the library lock themselves (the caller holds none).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/update_checker.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "core/state.h"
#include "db/sqlite.h"
#include "meeting/records.h"
#include "settings/settings.h"
#include "speech/transcribe.h"
#include "util/time.h"

namespace tovalmie {

// `processing_error` texts of the repaired meetings; the page shows them in its banner.
inline constexpr std::string_view kRecoveredRecordingText =
    "Tovalmie recovered this recording after an unexpected shutdown. Review the audio, then retry transcription.";
inline constexpr std::string_view kUnrepairableRecordingText =
    "Tovalmie could not repair the audio for this recording after an unexpected shutdown.";
inline constexpr std::string_view kInterruptedProcessingText =
    "Transcription was interrupted. Your source audio is safe and ready to retry.";
inline constexpr std::string_view kModelNotDownloadedWarning = "Configured transcription model is not downloaded yet";

// The engine holder for `settings`: `model_dir` is `model_path` of `model` as text (""
// for an unknown id or a path that is not UTF-8), nothing loaded, Moonshine only when
// `engine_type` lower-cased is "moonshine". Logs `kModelNotDownloadedWarning` under
// "tovalmie" when nothing exists at the model folder.
TranscriptionManager make_engine_holder(const Settings& settings);

// Moves "meetings.sqlite3" (with "-shm" and "-wal") and the "meetings" folder from
// `legacy_dir` into `data_dir` as described above. Does nothing when the folders are
// the same or `legacy_dir` does not exist. Failures are logged under
// "tovalmie::meeting" and leave the entries where they were.
void move_legacy_library(const std::filesystem::path& legacy_dir, const std::filesystem::path& data_dir);

// Rewrites stored audio paths under `legacy_dir` + "/" to the same place under
// `data_dir`, when `legacy_dir` holds no "meetings" entry and the two differ as text.
// One parameterised UPDATE; a failure is logged as a warning and changes nothing.
void rewrite_legacy_audio_paths(Connection& db, const std::filesystem::path& legacy_dir,
                                const std::filesystem::path& data_dir);

// Repairs meetings left "recording" (tracks repaired, duration of the longer track,
// `ended_at` = `now`) and sets meetings left "processing" back to "recorded", with the
// texts above. Failures are logged under "tovalmie::meeting".
void recover_interrupted_meetings(Connection& db, UtcTime now);

// Steps 9 and 10 and the settling of interrupted renames and deletes, on an initialised
// library: earlier audio paths rewritten, interrupted meetings recovered, ".moving" and
// ".deleting" folders in `meeting_roots` (and beside the library's folders) settled.
// One pass over the meetings tells which of the first two have work; the settling
// reads each meeting's folder once for both. At start-up, or, for a library another
// program held then, once it is free.
void recover_library(Connection& db, const std::filesystem::path& legacy_dir, const std::filesystem::path& data_dir,
                     const std::vector<std::filesystem::path>& meeting_roots);

// Steps 1 to 12 above over the current environment's folders. Fails only when not even
// the in-memory fallback library can be opened (`kFallbackDatabaseError` and the
// database's text); the caller then ends the process with status 101. Logging must be
// installed first.
std::expected<std::shared_ptr<AppState>, std::string> start_application();

// Sets every "queued" or "running" job "interrupted", `updated_at` unchanged. Takes the
// library lock; a failure is ignored.
void mark_interrupted_jobs(AppState& state);

// One pass over the meeting folders, after the first list: first the temporary files
// of saves a kill cut short go from the folder of every meeting (those written before
// this start only: a save of this run may be at work); then, for the
// "ready" meetings, a folder still named after the meeting's id is renamed to its
// date-and-title name (`on_moved` then gets the meeting as stored afterwards, under the
// library lock, when its folder did move), and a folder without `transcript.txt` gets
// its text files written; last, the meetings the library marks as changed since their
// text files were last brought up to date get them rewritten (meeting/text_files.h).
// The library lock is held for path-only queries of 2,000 rows each, then the folders
// are looked at without it, and only the meetings that need work take it again, one at
// a time. Ends at once when the state is gone. Never fails; reports nothing.
void meeting_folder_maintenance(const std::weak_ptr<AppState>& state,
                                const std::function<void(const Meeting&)>& on_moved = {});

// Hands `job` to run once the first meeting list has been answered, or runs it at once
// when one was. Any thread.
void run_after_first_list(AppState& state, std::function<void()> job);

// The meeting list command's note that a list was answered: the first call runs the
// job handed to `run_after_first_list` (on the calling thread); later calls do nothing.
void first_list_answered(AppState& state);

// What the set-up started that must be told to stop before the runtime shuts down.
struct BackgroundWork {
  UpdateTasks update_tasks;
};

// The set-up that needs no window, in order: jobs marked interrupted, the folder
// maintenance (on the blocking pool, once the first meeting list is answered; a meeting
// whose folder it moves is allowed for playback and sent to the page as
// "meeting-state-changed"), the
// start-up and hourly update checks on the task pool, then the model idle watcher on a
// thread of its own. Nothing is awaited.
// `update_check` points the checks elsewhere (tests). Main thread.
BackgroundWork start_background_work(const std::shared_ptr<AppState>& state, const Runtime& runtime,
                                     const Shell& shell, const UpdateCheckConfig& update_check = {});

// Ends the waits of what `start_background_work` started; work under way finishes.
void stop_background_work(const BackgroundWork& work);

}  // namespace tovalmie
