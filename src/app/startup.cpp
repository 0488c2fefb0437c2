#include "app/startup.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "app/playback_setup.h"
#include "meeting/folders.h"
#include "meeting/library.h"
#include "meeting/meeting_removal.h"
#include "meeting/page_json.h"
#include "meeting/records.h"
#include "meeting/text_files.h"
#include "model_manager/catalog.h"
#include "model_manager/registry.h"
#include "processing/mixing.h"
#include "processing/model_unloading.h"
#include "recording/track_repair.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/text.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

// Companions first, the database last: until the main file moves, the data folder
// holds no library at all, and a kill halfway leaves there only companions without
// their database, which the next start recognises and completes.
constexpr std::array<std::string_view, 3> kLegacyLibraryFiles = {"meetings.sqlite3-shm", "meetings.sqlite3-wal",
                                                                 "meetings.sqlite3"};

// Prefix test and rewrite in SQL, so values only ever arrive as parameters:
// ?1 = earlier folder, ?2 = data folder, ?3 = earlier folder + "/". substr and length
// count characters on both sides, so they agree for any stored text.
constexpr std::string_view kRewriteLegacyPathsSql =
    "UPDATE meetings SET "
    "microphone_path = CASE WHEN substr(microphone_path, 1, length(?3)) = ?3 "
    "THEN ?2 || substr(microphone_path, length(?1) + 1) ELSE microphone_path END, "
    "system_audio_path = CASE WHEN substr(system_audio_path, 1, length(?3)) = ?3 "
    "THEN ?2 || substr(system_audio_path, length(?1) + 1) ELSE system_audio_path END, "
    "mixed_audio_path = CASE WHEN mixed_audio_path IS NOT NULL AND substr(mixed_audio_path, 1, length(?3)) = ?3 "
    "THEN ?2 || substr(mixed_audio_path, length(?1) + 1) ELSE mixed_audio_path END "
    // Only rows holding the earlier folder are written; the others are not touched.
    "WHERE substr(microphone_path, 1, length(?3)) = ?3 OR substr(system_audio_path, 1, length(?3)) = ?3 "
    "OR substr(mixed_audio_path, 1, length(?3)) = ?3";

// What start-up may have to repair, in one pass over the meetings instead of one per
// repair: whether a meeting was left recording or processing, and whether a stored
// path is in the earlier folder (?1 = earlier folder + "/", as in the rewrite).
constexpr std::string_view kRepairsNeededSql =
    "SELECT coalesce(max(status IN ('recording', 'processing')), 0), "
    "coalesce(max(substr(microphone_path, 1, length(?1)) = ?1 OR substr(system_audio_path, 1, length(?1)) = ?1 "
    "OR substr(mixed_audio_path, 1, length(?1)) = ?1), 0) FROM meetings";

constexpr std::string_view kMarkRecordedSql =
    "UPDATE meetings SET status = 'recorded', processing_error = ?2 WHERE id = ?1";
constexpr std::string_view kInterruptJobsSql =
    "UPDATE processing_jobs SET status = 'interrupted' WHERE status IN ('queued', 'running')";

std::string path_text(const fs::path& path) { return to_utf8_lossy(path.native()); }

void move_legacy_database(const fs::path& legacy_dir, const fs::path& data_dir) {
  const std::string_view database = kLegacyLibraryFiles.back();
  // A library of its own in the data folder, or none to move.
  if (entry_exists(data_dir / database) || !entry_exists(legacy_dir / database)) return;
  std::vector<std::string_view> present;
  for (std::string_view name : kLegacyLibraryFiles) {
    const bool here = entry_exists(data_dir / name);
    const bool there = entry_exists(legacy_dir / name);
    // A name on both sides is a companion of some other library: moving the rest
    // would pair a journal with the wrong database.
    if (here && there) return;
    if (there) present.push_back(name);
  }
  std::vector<std::string_view> moved;
  for (std::string_view name : present) {
    std::error_code ec;
    fs::rename(legacy_dir / name, data_dir / name, ec);
    if (!ec) {
      moved.push_back(name);
      continue;
    }
    log_warn(kLogMeeting, "Failed to move legacy {}: {}", name, os_error_text(ec));
    for (std::string_view back : moved) {
      std::error_code undo;
      fs::rename(data_dir / back, legacy_dir / back, undo);
      if (undo) log_warn(kLogMeeting, "Failed to move legacy {}: {}", back, os_error_text(undo));
    }
    return;
  }
}

DbResult<std::vector<RecordingRow>> recording_rows(Connection& db) {
  auto statement = db.prepare(kRecordingRowsSql);
  if (!statement) return std::unexpected(statement.error());
  return collect_recording_rows(*statement);
}

DbResult<std::vector<ProcessingRow>> processing_rows(Connection& db) {
  auto statement = db.prepare(kProcessingRowsSql);
  if (!statement) return std::unexpected(statement.error());
  return collect_processing_rows(*statement);
}

// Where the cut-off run was building its mix: the stored mix path, or, on a first run
// (which stores the path only at its end), "meeting.wav" beside the microphone track.
std::optional<fs::path> planned_mix_path(const ProcessingRow& row) {
  if (row.mixed_audio_path && !row.mixed_audio_path->empty()) return fs::path(*row.mixed_audio_path);
  if (row.microphone_path.empty()) return std::nullopt;
  return fs::path(row.microphone_path).parent_path() / kMixedTrackName;
}

DbResult<void> recover_meetings(Connection& db, UtcTime now) {
  auto recording = recording_rows(db);
  if (!recording) return std::unexpected(recording.error());
  const std::string ended_at = format_rfc3339(now);
  for (const RecordingRow& row : *recording)
    mark_recording_interrupted(db, row, ended_at, kRecoveredRecordingText, kUnrepairableRecordingText);

  auto processing = processing_rows(db);
  if (!processing) return std::unexpected(processing.error());
  for (const ProcessingRow& row : *processing) {
    if (std::optional<fs::path> mix = planned_mix_path(row)) {
      std::error_code ignored;
      fs::remove(partial_mix_path(*mix), ignored);
    }
    if (auto marked = run_statement(db, kMarkRecordedSql, row.id, kInterruptedProcessingText); !marked)
      return marked;
  }
  return {};
}

}  // namespace

TranscriptionManager make_engine_holder(const Settings& settings) {
  TranscriptionManager manager;
  auto folder = model_path(settings.model);
  if (folder && is_valid_utf8(folder->native())) manager.model_dir = folder->native();
  manager.engine_kind =
      ascii_lowercase(settings.engine_type) == "moonshine" ? EngineKind::Moonshine : EngineKind::Parakeet;
  if (!folder || !entry_exists(*folder)) log_warn(kLogMain, "{}", kModelNotDownloadedWarning);
  return manager;
}

void move_legacy_library(const fs::path& legacy_dir, const fs::path& data_dir) {
  if (legacy_dir == data_dir || !entry_exists(legacy_dir)) return;
  if (auto created = ensure_private_dir(data_dir); !created) {
    log_warn(kLogMeeting, "Failed to prepare Tovalmie data directory: {}", created.error());
    return;
  }
  move_legacy_database(legacy_dir, data_dir);

  const fs::path legacy_meetings = legacy_dir / kMeetingsFolderName;
  const fs::path meetings = data_dir / kMeetingsFolderName;
  if (!entry_exists(legacy_meetings) || entry_exists(meetings)) return;
  std::error_code ec;
  fs::rename(legacy_meetings, meetings, ec);
  if (ec) log_warn(kLogMeeting, "Failed to move legacy meeting audio: {}", os_error_text(ec));
}

namespace {

// Whether `db` is a library file, not the in-memory stand-in `open_meeting_library`
// falls back to.
bool is_library_file(Connection& db) {
  auto select = db.prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
  return select && select->step().value_or(false) && !text_or_empty(*select, 0).empty();
}

struct RepairsNeeded {
  bool interrupted = true;
  bool earlier_paths = true;
};

// Both when the library cannot say: each repair then looks for itself.
RepairsNeeded repairs_needed(Connection& db, const fs::path& legacy_dir) {
  auto select = db.prepare(kRepairsNeededSql);
  if (!select || !select->bind_all(path_text(legacy_dir) + "/") || !select->step().value_or(false)) return {};
  return {.interrupted = select->column_int64(0).value_or(1) != 0,
          .earlier_paths = select->column_int64(1).value_or(1) != 0};
}

}  // namespace

void rewrite_legacy_audio_paths(Connection& db, const fs::path& legacy_dir, const fs::path& data_dir) {
  const std::string legacy = path_text(legacy_dir);
  const std::string data = path_text(data_dir);
  // While the earlier folder still holds its meetings, its paths are still right.
  if (entry_exists(legacy_dir / kMeetingsFolderName) || legacy == data) return;
  auto rewritten = run_statement(db, kRewriteLegacyPathsSql, legacy, data, legacy + "/");
  if (!rewritten) log_warn(kLogMeeting, "Failed to migrate legacy meeting paths: {}", rewritten.error().message);
}

void recover_interrupted_meetings(Connection& db, UtcTime now) {
  if (auto recovered = recover_meetings(db, now); !recovered)
    log_error(kLogMeeting, "Failed to recover interrupted meetings: {}", recovered.error().message);
}

void recover_library(Connection& db, const fs::path& legacy_dir, const fs::path& data_dir,
                     const std::vector<fs::path>& meeting_roots) {
  const RepairsNeeded needed = repairs_needed(db, legacy_dir);
  if (needed.earlier_paths) rewrite_legacy_audio_paths(db, legacy_dir, data_dir);
  if (needed.interrupted) recover_interrupted_meetings(db, now_utc());
  const std::set<fs::path> parents = meeting_folder_parents(db, meeting_roots);
  settle_interrupted_folder_moves(db, parents);
  // The empty stand-in for a library file that could not be opened knows no meeting:
  // the notes of deletes wait for the start that has the library.
  if (is_library_file(db)) settle_interrupted_removals(db, parents);
}

std::expected<std::shared_ptr<AppState>, std::string> start_application() {
  // Before this program's first write: a temporary file written earlier is a leftover.
  const auto started = file_stamp_now();
  // Temporary files of saves a kill cut short (settings, the library's own files). Those
  // in meeting folders go after the first list: there are as many folders as meetings.
  if (std::size_t removed = remove_atomic_write_leftovers(app_data_dir(), started); removed > 0)
    log_info(kLogMain, "Removed {} temporary files left by interrupted saves", removed);
  Settings settings = load_settings();
  // Downloads report their own failure when the folder cannot be made.
  (void)ensure_private_dir(models_dir());
  TranscriptionManager engine = make_engine_holder(settings);
  const std::uint64_t started_ms = unix_millis(now_utc());

  const fs::path data_dir = app_data_dir();
  const fs::path legacy_dir = legacy_data_dir();
  move_legacy_library(legacy_dir, data_dir);
  (void)ensure_private_dir(data_dir / kMeetingsFolderName);

  auto opened = open_meeting_library(data_dir);
  if (!opened) return std::unexpected(opened.error());
  const std::vector<fs::path> meeting_roots = {data_dir / kMeetingsFolderName,
                                               meetings_root(settings.recording_directory)};
  std::function<bool(LibraryState&)> finish_opening;
  if (opened->held_elsewhere) {
    // Nothing here may wait for the other program: the steps run once it lets go.
    finish_opening = [legacy_dir, data_dir, meeting_roots](LibraryState& library) {
      LibraryInitialization initialized =
          initialize_meeting_library(library.db, data_dir / kMeetingLibraryFileName);
      if (initialized.held_elsewhere) return false;
      library.library_error = std::move(initialized.error);
      recover_library(library.db, legacy_dir, data_dir, meeting_roots);
      (void)run_statement(library.db, kInterruptJobsSql);
      log_info(kLogMeeting, "The meeting library is free again");
      return true;
    };
  } else {
    recover_library(opened->db, legacy_dir, data_dir, meeting_roots);
  }

  // Fields not named keep their initial values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  std::shared_ptr<AppState> state(new AppState{
      .engine = std::make_shared<Guarded<TranscriptionManager>>(std::move(engine)),
      .settings = Guarded<Settings>(std::move(settings)),
      .engine_last_used_ms = make_shared_atomic<std::uint64_t>(started_ms),
      .library = Guarded<LibraryState>(LibraryState{.db = std::move(opened->db),
                                                    .library_error = std::move(opened->library_error),
                                                    .finish_opening = std::move(finish_opening)}),
      .started = started,
  });
#pragma GCC diagnostic pop

  remove_orphan_extraction_folders(*state->download_registry);
  return state;
}

void mark_interrupted_jobs(AppState& state) {
  auto library = state.library.lock();
  // A library held by another program gets this step when it is free.
  if (library->finish_opening) return;
  (void)run_statement(library->db, kInterruptJobsSql);
}

namespace {

// Where each meeting keeps its files, by path only (`meeting_folder_path`: the first
// stored audio path's folder, else the retained folder), and whether it is "ready", a
// piece at a time in the order of the rows: ?1 = the last row read, ?2 = how many.
constexpr std::string_view kMeetingFoldersSql =
    "SELECT m.id, m.microphone_path, m.system_audio_path, m.mixed_audio_path, r.path, m.rowid, "
    "m.status = 'ready' FROM meetings m LEFT JOIN retained_meeting_folders r ON r.meeting_id = m.id "
    "WHERE m.rowid > ?1 ORDER BY m.rowid LIMIT ?2";

// Rows read under one hold of the library lock: a command waits for a piece at most.
constexpr std::int64_t kMeetingFoldersPiece = 2'000;

struct MeetingFolder {
  std::string id;
  fs::path folder;
  bool ready = false;
};

// Adds the next piece's folders to `meetings`; the last row read, none after the last piece.
std::optional<std::int64_t> read_meeting_folders(Connection& db, std::int64_t after,
                                                 std::vector<MeetingFolder>& meetings) {
  auto select = db.prepare(kMeetingFoldersSql);
  if (!select || !select->bind_all(after, kMeetingFoldersPiece)) return std::nullopt;
  std::optional<std::int64_t> last;
  while (select->step().value_or(false)) {
    last = select->column_int64(5).value_or(after);
    if (auto folder = row_folder(*select))
      meetings.push_back({text_or_empty(*select, 0), std::move(*folder), select->column_int64(6).value_or(0) != 0});
  }
  return last;
}

// Whether the pass has work for this meeting's folder; the file system only, no lock.
bool needs_maintenance(const MeetingFolder& ready) {
  if (!is_existing_folder(ready.folder)) return false;
  return to_utf8_lossy(ready.folder.filename().native()) == ready.id ||
         !entry_exists(ready.folder / kTranscriptFileName);
}

// The pass's work for one meeting, under the library lock, everything read again: the
// meeting may have changed since its folder was looked at.
void maintain_meeting_folder(AppState& state, const std::string& id,
                             const std::function<void(const Meeting&)>& on_moved) {
  auto library = state.library.lock();
  auto meeting = query_meeting(library->db, id);
  // Re-checked: a retry may have started since the listing.
  if (!meeting || meeting->status != kMeetingReady) return;
  auto folder = meeting_folder_path(library->db, *meeting);
  if (!folder || !is_existing_folder(*folder)) return;
  const bool named_by_id = to_utf8_lossy(folder->filename().native()) == meeting->id;
  if (named_by_id) rename_meeting_folder(*library, id);

  // The rename may have moved the folder.
  meeting = query_meeting(library->db, id);
  if (!meeting) return;
  const std::optional<fs::path> before = std::move(folder);
  folder = meeting_folder_path(library->db, *meeting);
  if (!folder) return;
  if (folder != before && on_moved) on_moved(*meeting);
  if (!entry_exists(*folder / kTranscriptFileName)) (void)write_meeting_text_files(library->db, id);
}

// Text files a kill left behind the changes stored before it: the library marked those
// meetings, so the other folders are not looked at. One meeting per hold of the lock.
void rewrite_marked_text_files(AppState& state) {
  const std::vector<std::string> marked = meetings_with_stale_text_files(state.library.lock()->db);
  for (const std::string& id : marked) rewrite_stale_text_files(state.library.lock()->db, id);
}

// Temporary files of saves a kill cut short, in the folder of every meeting (also one
// recorded outside the data folder), and nowhere else: a folder of the recording
// folder that no meeting stores is the user's. Saves of this run may be at work: their
// files were written after the start, and stay.
void remove_meeting_folder_leftovers(const AppState& state, const std::vector<MeetingFolder>& meetings) {
  std::set<fs::path> folders;
  for (const MeetingFolder& meeting : meetings) folders.insert(meeting.folder);
  std::size_t removed = 0;
  for (const fs::path& folder : folders) removed += remove_atomic_write_leftovers(folder, state.started);
  if (removed > 0) log_info(kLogMain, "Removed {} temporary files left by interrupted saves", removed);
}

}  // namespace

void meeting_folder_maintenance(const std::weak_ptr<AppState>& weak_state,
                                const std::function<void(const Meeting&)>& on_moved) {
  auto state = weak_state.lock();
  if (!state) return;
  std::vector<MeetingFolder> meetings;
  for (std::optional<std::int64_t> after = 0; after;)
    after = read_meeting_folders(state->library.lock()->db, *after, meetings);
  remove_meeting_folder_leftovers(*state, meetings);

  // A settled library needs nothing: looking costs two file checks per meeting and no
  // lock, and only the meetings with work wait for the library, one per hold.
  std::erase_if(meetings, [](const MeetingFolder& meeting) { return !meeting.ready || !needs_maintenance(meeting); });
  for (const MeetingFolder& meeting : meetings) maintain_meeting_folder(*state, meeting.id, on_moved);
  rewrite_marked_text_files(*state);
}

void run_after_first_list(AppState& state, std::function<void()> job) {
  AfterFirstList& after = *state.after_first_list;
  {
    std::lock_guard lock(after.mutex);
    if (!after.listed) {
      after.job = std::move(job);
      return;
    }
  }
  job();
}

void first_list_answered(AppState& state) {
  AfterFirstList& after = *state.after_first_list;
  std::function<void()> job;
  {
    std::lock_guard lock(after.mutex);
    if (std::exchange(after.listed, true)) return;
    job = std::move(after.job);
  }
  if (job) job();
}

BackgroundWork start_background_work(const std::shared_ptr<AppState>& state, const Runtime& runtime,
                                     const Shell& shell, const UpdateCheckConfig& update_check) {
  mark_interrupted_jobs(*state);
  // After the page has its list: the list is what the user waits for at start. A
  // renamed folder is a new name for the page's player, and new paths for the page,
  // whose list was read before the move.
  run_after_first_list(*state, [runtime, weak = std::weak_ptr<AppState>(state), shell] {
    spawn_blocking(runtime, [weak, shell] {
      meeting_folder_maintenance(weak, [&shell](const Meeting& meeting) {
        allow_meeting_playback(shell, meeting);
        (void)emit_meeting_state_changed(shell, meeting);
      });
    });
  });
  BackgroundWork work{.update_tasks = start_update_tasks(runtime, shell, update_check)};
  // Runs for the life of the process and looks at its stop flag only every 30 s, so
  // nothing waits for it.
  start_model_idle_watcher(state, shell).detach();
  return work;
}

void stop_background_work(const BackgroundWork& work) { stop_update_tasks(work.update_tasks); }

}  // namespace tovalmie
