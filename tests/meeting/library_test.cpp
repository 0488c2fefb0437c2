/*
 * Opens meeting libraries in temporary folders and checks what SQLite ends up holding: a new file,
 * a current one, an older one, one that cannot be opened and one whose schema cannot be completed.
 * The helpers turn the schema into sorted lists or text, so fresh, upgraded and in-memory
 * libraries can be held against the same kCurrentObjects. Tests that prepare a file by hand close
 * that connection before open_meeting_library runs on it. The last test forks, because a reader
 * killed by a signal would otherwise take the whole test program with it.
 */
#include "meeting/library.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <fmt/format.h>

#include "meeting/jobs.h"
#include "meeting/meeting_list.h"
#include "support/log_capture.h"
#include "support/meeting_rows.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::insert_meeting;
using testing::insert_segment;
using testing::LibraryTest;
using testing::query_int;
using testing::run_sql;
using testing::sample_meeting;
using testing::TempDir;

// Every "type name" pair of sqlite_master, sorted; SQLite's own objects left out.
std::vector<std::string> schema_objects(Connection& db) {
  // The sort is on the joined text, so every index comes before the tables and these before the
  // triggers. The filter leaves out names such as sqlite_sequence, which SQLite adds by itself for
  // AUTOINCREMENT columns.
  auto statement =
      db.prepare("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1");
  // A failed prepare or step ends the list like the last row does, so an error shows up as missing
  // objects in the caller's comparison.
  std::vector<std::string> objects;
  while (statement && statement->step().value_or(false)) objects.push_back(statement->column_text(0).value());
  return objects;
}

// Unlike schema_objects this keeps SQLite's own objects and the SQL text, so a changed column
// definition shows too. Indexes that SQLite makes for a PRIMARY KEY have no SQL, which is why the
// columns are read as optional and written as NULL.
std::string schema_dump(Connection& db) {
  auto statement = db.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  std::string dump;
  while (statement && statement->step().value_or(false))
    for (int i = 0; i < 3; ++i) dump += statement->column_optional_text(i).value().value_or("NULL") + "\n";
  return dump;
}

// Returns the columns in table order. The table name is pasted into the SQL rather than bound, so
// pass plain literals; an unknown table gives an empty list, on which back() must not be called.
std::vector<std::string> column_names(Connection& db, std::string_view table) {
  auto statement = db.prepare(fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
  std::vector<std::string> names;
  while (statement && statement->step().value_or(false)) names.push_back(statement->column_text(0).value());
  return names;
}

// Must stay in the order schema_objects sorts by: a new table goes to its alphabetical place among
// the tables, not to the end.
const std::vector<std::string> kCurrentObjects = {
    "index idx_meetings_started_at",    "index idx_segments_meeting",  "table meetings",
    "table processing_jobs",            "table recording_checks",      "table retained_meeting_folders",
    "table speaker_job_timings",        "table stale_text_files",      "table summary_templates",
    "table transcript_segments",        "trigger stale_text_files_meeting",
    "trigger stale_text_files_segment_added", "trigger stale_text_files_segment_changed",
    "trigger stale_text_files_segment_removed",
};

TEST_F(LibraryTest, FreshFolderGetsEightTablesTwoIndexesFourTriggersAndNoRows) {
  EXPECT_EQ(schema_objects(db()), kCurrentObjects);
  for (const char* table : {"meetings", "processing_jobs", "recording_checks", "retained_meeting_folders",
                            "speaker_job_timings", "stale_text_files", "summary_templates", "transcript_segments"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(query_int(db(), fmt::format("SELECT count(*) FROM {}", table)), 0);
  }
  // SQLite keeps this setting per connection, not in the file, and ON DELETE CASCADE does nothing
  // without it.
  EXPECT_EQ(query_int(db(), "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(db(), "PRAGMA busy_timeout"), 5000);
  struct stat info{};
  ASSERT_EQ(::stat((tmp_ / "meetings.sqlite3").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries; what remains must be read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(LibraryTest, OpeningAgainChangesNothingAndLogsNothing) {
  insert_meeting(db(), sample_meeting("m1"));
  const std::string before = schema_dump(db());
  // SQLite raises this counter with each schema change, so an object dropped and made again with
  // the same SQL is noticed here although the dump would be equal.
  const std::int64_t version = query_int(db(), "PRAGMA schema_version");
  // Closes the fixture's connection, so that the file is really opened anew below.
  db_.reset();

  testing::LogCapture log;
  // Without this check, a capture that never took hold would let the empty log at the end pass for
  // the wrong reason.
  ASSERT_TRUE(log.installed());
  auto again = open_meeting_library(tmp_.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->library_error, std::nullopt);
  EXPECT_EQ(schema_dump(again->db), before);
  EXPECT_EQ(query_int(again->db, "PRAGMA schema_version"), version);
  EXPECT_EQ(query_int(again->db, "SELECT count(*) FROM meetings"), 1);
  // Every migration fails with a duplicate column here, which is the expected case.
  EXPECT_EQ(log.text(), "");
}

TEST(MeetingLibrary, OldLibraryGainsTheLaterColumnsWithTheirDefaults) {
  TempDir tmp;
  {
    auto old = Connection::open((tmp / "meetings.sqlite3").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(old);
    // This meetings table has eleven columns, nine fewer than the current one, and its segments
    // have no speaker. The INSERT gives its values by position, so they must follow the column
    // order above it.
    ASSERT_TRUE(old->exec(R"sql(
      CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, status TEXT NOT NULL,
        started_at TEXT NOT NULL, ended_at TEXT, duration_seconds REAL NOT NULL DEFAULT 0,
        microphone_path TEXT NOT NULL, system_audio_path TEXT NOT NULL, mixed_audio_path TEXT,
        transcript TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL);
      CREATE TABLE transcript_segments (id INTEGER PRIMARY KEY AUTOINCREMENT,
        meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
        start_seconds REAL NOT NULL, end_seconds REAL NOT NULL, text TEXT NOT NULL);
      INSERT INTO meetings VALUES ('old', 'Old meeting', 'ready', '2024-01-02T03:04:05+00:00',
        '2024-01-02T04:04:05+00:00', 3600, '/m.wav', '/s.wav', NULL, 'hello there', '2024-01-02T03:04:05+00:00');
      INSERT INTO transcript_segments (meeting_id, start_seconds, end_seconds, text) VALUES ('old', 0, 1.5, 'hello');
    )sql"));
  }

  auto opened = open_meeting_library(tmp.path());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->library_error, std::nullopt);
  Connection& db = opened->db;
  EXPECT_EQ(schema_objects(db), kCurrentObjects);
  // ADD COLUMN appends, so the eleven old columns keep their places and the nine later ones follow
  // in the order their migrations ran.
  EXPECT_EQ(column_names(db, "meetings"),
            (std::vector<std::string>{"id", "title", "status", "started_at", "ended_at", "duration_seconds",
                                      "microphone_path", "system_audio_path", "mixed_audio_path", "transcript",
                                      "created_at", "summary", "action_items", "processing_error", "local_notes",
                                      "template_id", "transcription_model", "language", "auto_summary",
                                      "highlights"}));
  EXPECT_EQ(column_names(db, "transcript_segments").back(), "speaker");

  auto meeting = query_meeting(db, "old");
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->title, "Old meeting");
  EXPECT_EQ(meeting->created_at, "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(meeting->transcript, "hello there");
  // The old row never had these values: text and lists must read back as empty, the flag as false,
  // and the optional fields further down as absent rather than as empty strings.
  EXPECT_EQ(meeting->summary, "");
  EXPECT_TRUE(meeting->action_items.empty());
  EXPECT_TRUE(meeting->local_notes.empty());
  EXPECT_TRUE(meeting->highlights.empty());
  EXPECT_FALSE(meeting->auto_summary);
  EXPECT_EQ(meeting->processing_error, std::nullopt);
  EXPECT_EQ(meeting->template_id, std::nullopt);
  EXPECT_EQ(meeting->transcription_model, std::nullopt);
  EXPECT_EQ(meeting->language, std::nullopt);
  EXPECT_EQ(query_all_meetings(db).size(), 1u);

  auto segments = query_transcript_segments(db, "old");
  ASSERT_TRUE(segments);
  EXPECT_EQ(*segments, (std::vector<TranscriptSegment>{{0.0, 1.5, "hello", std::nullopt}}));
}

TEST(MeetingLibrary, UnopenableFileGivesAnEmptyWritableMemoryLibraryAndTheErrorText) {
  TempDir tmp;
  // A regular file where a parent folder is needed makes the path impossible even for root, which
  // a folder without permissions would not.
  std::ofstream(tmp / "plain-file") << "not a folder";
  const fs::path data_dir = tmp / "plain-file" / "tovalmie";
  testing::LogCapture log;

  auto opened = open_meeting_library(data_dir);
  ASSERT_TRUE(opened);
  const std::string expected = fmt::format(
      "Could not open the meeting library at {}: unable to open database file. Check folder permissions and free "
      "disk space, then restart Tovalmie.",
      (data_dir / "meetings.sqlite3").string());
  EXPECT_EQ(opened->library_error, expected);
  EXPECT_NE(log.text().find("[ERROR][tovalmie::meeting] " + expected), std::string::npos) << log.text();

  Connection& db = opened->db;
  EXPECT_EQ(schema_objects(db), kCurrentObjects);
  // Asks SQLite which file backs the main database, to prove that the replacement library is not
  // tied to the disk.
  auto main_file = db.prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
  ASSERT_TRUE(main_file && main_file->step().value_or(false));
  EXPECT_EQ(main_file->column_text(0).value(), "");
  insert_meeting(db, sample_meeting("m1"));
  EXPECT_EQ(query_all_meetings(db).size(), 1u);
}

// A view where the meetings table should be: the batch stops at the index on it, the
// initialisation text replaces any open error, the receipt table is still made, and
// migrations that fail for another reason than an existing column are logged.
TEST(MeetingLibrary, SchemaFailureKeepsThePartlyInitialisedFileAndLogsUnexpectedMigrationFailures) {
  TempDir tmp;
  {
    auto old = Connection::open((tmp / "meetings.sqlite3").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(old);
    // The view has an id column, so the name meetings exists and can be queried, yet it can take
    // neither an index nor a new column.
    ASSERT_TRUE(old->exec("CREATE TABLE base (x); CREATE VIEW meetings AS SELECT x AS id FROM base;"));
  }
  testing::LogCapture log;
  auto opened = open_meeting_library(tmp.path());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->library_error,
            "Could not initialize the meeting library: views may not be indexed. Check free disk space and restart "
            "Tovalmie.");
  const std::string text = log.text();
  EXPECT_NE(text.find("[ERROR][tovalmie::meeting] Failed to initialize meeting database: views may not be indexed"),
            std::string::npos)
      << text;
  // Adding a column to a view fails with an error other than a duplicate column, so this one has
  // to reach the log.
  EXPECT_NE(text.find("ALTER TABLE meetings ADD COLUMN highlights"), std::string::npos) << text;
  EXPECT_EQ(text.find("ADD COLUMN speaker"), std::string::npos) << "a fresh column migrates cleanly";

  // The objects show where the batch stopped: transcript_segments was made before the failing
  // index, processing_jobs would have come after it.
  const auto objects = schema_objects(opened->db);
  EXPECT_NE(std::find(objects.begin(), objects.end(), "table transcript_segments"), objects.end());
  EXPECT_NE(std::find(objects.begin(), objects.end(), "table recording_checks"), objects.end());
  EXPECT_EQ(std::find(objects.begin(), objects.end(), "table processing_jobs"), objects.end());
}

// Both meetings get the same rows, so a delete that reaches too far is caught by the one that is
// kept. Only the meetings row is deleted here; the rest has to follow from the schema.
TEST_F(LibraryTest, DeletingAMeetingRemovesEverythingThatBelongsToIt) {
  for (const char* id : {"gone", "kept"}) {
    insert_meeting(db(), sample_meeting(id));
    insert_segment(db(), id, {0.0, 1.0, "a", std::nullopt});
    insert_segment(db(), id, {1.0, 2.0, "b", "You"});
    upsert_processing_job(db(), id, kTranscriptionJob, "completed", std::nullopt);
    run_sql(db(), "INSERT INTO recording_checks (meeting_id, receipt) VALUES (?1, '{}')", id);
    run_sql(db(), "INSERT INTO retained_meeting_folders (meeting_id, path) VALUES (?1, '/f')", id);
  }
  run_sql(db(), "DELETE FROM meetings WHERE id = ?1", "gone");

  for (const char* table : {"transcript_segments", "processing_jobs", "recording_checks", "retained_meeting_folders"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(query_int(db(), fmt::format("SELECT count(*) FROM {} WHERE meeting_id = 'gone'", table)), 0);
    // Greater than zero rather than an exact number, as the kept meeting has two segments but one
    // row in each of the other tables.
    EXPECT_GT(query_int(db(), fmt::format("SELECT count(*) FROM {} WHERE meeting_id = 'kept'", table)), 0);
  }
}

// Another program cutting the library file short while this one reads it (a backup
// copied over it, a sync tool) must end in a failed read, never in a signal. A child
// opens the library as the program does, reads the first meeting of the list, lets
// the parent cut the file, then reads on and lists again; it must exit by itself.
TEST(MeetingLibrary, AFileCutShortWhileTheListIsReadEndsInAReadFailureNotASignal) {
  struct Case {
    const char* name;
    off_t keep_bytes;        // what is left of the file
    bool replaced;           // then written over, as a copy of another file would
  };
  const Case cases[] = {
      {"emptied", 0, false},
      {"cut to its first page", 4096, false},
      {"replaced by a smaller file", 0, true},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    {
      auto opened = open_meeting_library(tmp.path());
      ASSERT_TRUE(opened) << opened.error();
      // Transcripts long enough that the table spans hundreds of pages.
      for (int i = 0; i < 200; ++i) {
        // Each meeting starts a second after the one before, for example number 125 is m125 at
        // 09:02:05. The child's descending list therefore begins with m199.
        Meeting meeting = sample_meeting(fmt::format("m{:03}", i), fmt::format("2025-03-04T09:{:02}:{:02}+00:00",
                                                                               i / 60, i % 60));
        // 200 transcripts of 6000 bytes make about 1.2 MB, so most of the table is still unread
        // after the first row.
        meeting.transcript = std::string(6000, 'a' + i % 26);
        insert_meeting(opened->db, meeting);
      }
    }
    const fs::path file = tmp.path() / kMeetingLibraryFileName;
    // One pipe for each direction, with index 0 the reading end and 1 the writing end. A single
    // byte on each puts the steps in order: first row read, file cut, reading resumed.
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    // The connection that filled the library is closed by now, as an SQLite connection must not be
    // carried across a fork; the child opens its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte = 0;
      auto opened = open_meeting_library(tmp.path());
      // The child leaves through _exit so that it never runs the parent's remaining tests or exit
      // handlers. The codes 2, 3 and 4 tell a failed open, a failed first read and a failed
      // handshake apart.
      if (!opened) ::_exit(2);
      auto list = opened->db.prepare(fmt::format("SELECT {} FROM meetings ORDER BY started_at DESC", kMeetingColumns));
      if (!list || !list->step().value_or(false)) ::_exit(3);
      // Reports the first row, then blocks with the statement still open until the parent has cut
      // the file.
      if (::write(to_parent[1], "r", 1) != 1 || ::read(to_child[0], &byte, 1) != 1) ::_exit(4);
      // A failed step and the end of the rows both end the loop. Which one happens does not matter
      // here, as long as the process survives it.
      while (list->step().value_or(false)) {
      }
      (void)meeting_list_json(opened->db);
      ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(to_parent[0], &byte, 1), 1) << c.name;
    ASSERT_EQ(::truncate(file.c_str(), c.keep_bytes), 0) << c.name;
    // Appends to the file just cut to nothing, leaving 10000 bytes that are no SQLite database.
    // The temporary stream is closed at the end of the statement, so the bytes are written before
    // the child is told to go on.
    if (c.replaced) std::ofstream(file, std::ios::binary | std::ios::app) << std::string(10000, 'x');
    ASSERT_EQ(::write(to_child[1], "g", 1), 1) << c.name;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << c.name;
    // WTERMSIG has a meaning only for a child that a signal ended, hence the condition in the
    // message.
    EXPECT_FALSE(WIFSIGNALED(status)) << c.name << ": signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // Zero also rules out the child's early exits, which would mean that it never read from the
    // shortened file.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
  }
}

}  // namespace
}  // namespace tovalmie
