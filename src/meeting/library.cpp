#include "meeting/library.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/log.h"

namespace tovalmie {

const std::string_view meeting_library_schema = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS meetings (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  duration_seconds REAL NOT NULL DEFAULT 0,
  microphone_path TEXT NOT NULL,
  system_audio_path TEXT NOT NULL,
  mixed_audio_path TEXT,
  transcript TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  action_items TEXT NOT NULL DEFAULT '[]',
  local_notes TEXT NOT NULL DEFAULT '{}',
  processing_error TEXT,
  created_at TEXT NOT NULL,
  template_id TEXT,
  transcription_model TEXT,
  language TEXT,
  auto_summary INTEGER NOT NULL DEFAULT 0,
  highlights TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS retained_meeting_folders (
  meeting_id TEXT PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
  path TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS transcript_segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  start_seconds REAL NOT NULL,
  end_seconds REAL NOT NULL,
  text TEXT NOT NULL,
  speaker TEXT
);
CREATE INDEX IF NOT EXISTS idx_meetings_started_at ON meetings(started_at DESC);
CREATE INDEX IF NOT EXISTS idx_segments_meeting ON transcript_segments(meeting_id, start_seconds);
CREATE TABLE IF NOT EXISTS summary_templates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  prompt TEXT NOT NULL,
  built_in INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS speaker_job_timings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  audio_seconds REAL NOT NULL,
  elapsed_seconds REAL NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS processing_jobs (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

const std::string_view recording_checks_schema = R"sql(
CREATE TABLE IF NOT EXISTS recording_checks (
  meeting_id TEXT PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
  receipt TEXT NOT NULL
)
)sql";

// Marks a meeting whose text files may no longer mirror its row, in the transaction of
// the change itself: the files are written only after the commit, and a kill between
// the two would otherwise leave them stale without a trace. Only the columns and
// segments the files are made of count. A segment cascading away with its meeting marks
// nothing: the meeting is gone by then, and a delete, what frees space on a full disk,
// must never need room for a mark. No foreign key: a mark may outlive its meeting, and
// start-up drops it.
const std::string_view stale_text_files_schema = R"sql(
CREATE TABLE IF NOT EXISTS stale_text_files (meeting_id TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS stale_text_files_meeting
AFTER UPDATE OF title, started_at, duration_seconds, transcript, summary, local_notes, highlights ON meetings
BEGIN INSERT OR IGNORE INTO stale_text_files (meeting_id) VALUES (NEW.id); END;
CREATE TRIGGER IF NOT EXISTS stale_text_files_segment_added AFTER INSERT ON transcript_segments
BEGIN INSERT OR IGNORE INTO stale_text_files (meeting_id) VALUES (NEW.meeting_id); END;
CREATE TRIGGER IF NOT EXISTS stale_text_files_segment_changed AFTER UPDATE ON transcript_segments
BEGIN INSERT OR IGNORE INTO stale_text_files (meeting_id) VALUES (NEW.meeting_id); END;
CREATE TRIGGER IF NOT EXISTS stale_text_files_segment_removed AFTER DELETE ON transcript_segments
WHEN EXISTS (SELECT 1 FROM meetings WHERE id = OLD.meeting_id)
BEGIN INSERT OR IGNORE INTO stale_text_files (meeting_id) VALUES (OLD.meeting_id); END;
)sql";

const std::array<std::string_view, 10> meeting_column_migrations = {
    "ALTER TABLE meetings ADD COLUMN summary TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE meetings ADD COLUMN action_items TEXT NOT NULL DEFAULT '[]'",
    "ALTER TABLE meetings ADD COLUMN processing_error TEXT",
    "ALTER TABLE meetings ADD COLUMN local_notes TEXT NOT NULL DEFAULT '{}'",
    "ALTER TABLE transcript_segments ADD COLUMN speaker TEXT",
    "ALTER TABLE meetings ADD COLUMN template_id TEXT",
    "ALTER TABLE meetings ADD COLUMN transcription_model TEXT",
    "ALTER TABLE meetings ADD COLUMN language TEXT",
    "ALTER TABLE meetings ADD COLUMN auto_summary INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE meetings ADD COLUMN highlights TEXT NOT NULL DEFAULT '[]'",
};

namespace {

// No SQLite mutex: the library lock serialises every use of the one connection.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5'000;
// How long the steps after opening wait for another program's lock on the file before
// the library counts as held: a program that writes holds it for milliseconds, one that
// keeps a transaction open for as long as it likes. Each statement would otherwise wait
// the full time-out, about sixteen times over.
constexpr int kHeldProbeMs = 1'000;

// Reads copy pages, never map the file: another program that cuts the file short
// while it is mapped (a backup copied over it) would end this one with SIGBUS in the
// middle of a read, where a copied read only fails. Set even though it is SQLite's
// default, since a build of SQLite may map by default.
constexpr std::string_view kNoMemoryMapSql = "PRAGMA mmap_size = 0";

// The expected failure of a migration on a library that already has the column.
constexpr std::string_view kDuplicateColumn = "duplicate column name";

DbResult<Connection> open_configured(std::string_view filename) {
  auto db = Connection::open(filename, kOpenFlags);
  if (!db) return db;
  db->set_extended_result_codes(true);
  db->set_busy_timeout(kHeldProbeMs);
  // Only how this connection reads changes, not the file.
  (void)db->exec(kNoMemoryMapSql);
  return db;
}

// SQLite creates files 0644 (less the umask); the library holds private transcripts,
// so a missing file is created owner-only first. SQLite then opens the existing file,
// and its journal files take the database file's mode. A failure here is left for
// SQLite's own open to report.
void create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

bool is_held_elsewhere(const DbError& error) {
  const int primary = error.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool is_damaged(const DbError& error) {
  const int primary = error.code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void run_migrations(Connection& db) {
  for (std::string_view sql : meeting_column_migrations) {
    auto ran = run_statement(db, sql);
    if (ran || ran.error().message.starts_with(kDuplicateColumn)) continue;
    log_error(kLogMeeting, "Meeting library migration failed ({}): {}", sql, ran.error().message);
  }
}

}  // namespace

LibraryInitialization initialize_meeting_library(Connection& db, const std::filesystem::path& path) {
  LibraryInitialization outcome;
  db.set_busy_timeout(kHeldProbeMs);
  // Stops at the first failing statement; the tables made before it stay, and the
  // migrations still run so that whatever exists is brought up to date.
  if (auto schema = db.exec(meeting_library_schema); !schema) {
    const DbError& failure = schema.error();
    if (is_held_elsewhere(failure)) {
      log_warn(kLogMeeting, "The meeting library is held by another program: {}", failure.message);
      db.set_busy_timeout(kBusyTimeoutMs);
      return {.held_elsewhere = true, .error = fmt::format(kLibraryHeldText, path.string())};
    }
    log_error(kLogMeeting, "Failed to initialize meeting database: {}", failure.message);
    outcome.error =
        is_damaged(failure)
            ? fmt::format(kLibraryDamagedText, path.string(), failure.message)
            : fmt::format("Could not initialize the meeting library: {}. Check free disk space and restart Tovalmie.",
                          failure.message);
  }
  if (auto checks = db.exec(recording_checks_schema); !checks)
    log_warn(kLogMeeting, "Could not initialize recording checks: {}", checks.error().message);
  run_migrations(db);
  // After the migrations: the triggers name columns an older library gains only there.
  if (auto stale = db.exec(stale_text_files_schema); !stale)
    log_warn(kLogMeeting, "Could not initialize text file marks: {}", stale.error().message);
  db.set_busy_timeout(kBusyTimeoutMs);
  return outcome;
}

const std::optional<std::string>& current_library_error(LibraryState& library) {
  if (library.finish_opening && library.finish_opening(library)) library.finish_opening = nullptr;
  return library.library_error;
}

std::expected<OpenedLibrary, std::string> open_meeting_library(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kMeetingLibraryFileName;
  std::optional<std::string> library_error;

  create_private_file(path);
  auto db = open_configured(path.native());
  if (!db) {
    library_error = fmt::format(
        "Could not open the meeting library at {}: {}. Check folder permissions and free disk space, then restart "
        "Tovalmie.",
        path.string(), db.error().message);
    log_error(kLogMeeting, "{}", *library_error);
    db = open_configured(":memory:");
    if (!db) return std::unexpected(std::string(kFallbackDatabaseError));
  }

  // An initialisation failure replaces an open error: it describes the database in use.
  LibraryInitialization initialized = initialize_meeting_library(*db, path);
  if (initialized.error) library_error = std::move(initialized.error);
  return OpenedLibrary{std::move(*db), std::move(library_error), initialized.held_elsewhere};
}

}  // namespace tovalmie
