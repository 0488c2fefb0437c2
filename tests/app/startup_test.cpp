#include "app/startup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/serve.h"
#include "meeting/folders.h"
#include "meeting/jobs.h"
#include "meeting/library.h"
#include "meeting/records.h"
#include "meeting/text_files.h"
#include "model_manager/catalog.h"
#include "recording/track_repair.h"
#include "support/child_process.h"
#include "support/dispatch_call.h"
#include "support/log_capture.h"
#include "support/loopback_http_server.h"
#include "support/meeting_rows.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"
#include "util/http.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/time.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::insert_meeting;
using testing::run_sql;
using testing::sample_meeting;
using testing::write_legacy_library_with_wal;

// A temporary HOME with no XDG overrides: data in ~/.local/share/tovalmie.
class StartupTest : public ::testing::Test {
 protected:
  fs::path data_dir() const { return home_.path() / ".local/share/tovalmie"; }
  fs::path legacy_dir() const { return home_.path() / ".local/share/brenquist"; }
  fs::path models() const { return home_.path() / ".local/share/palvork/models"; }

  // Rows written into the library before start-up opens it.
  void with_library(const fs::path& dir, const std::function<void(Connection&)>& fill) {
    fs::create_directories(dir);
    auto opened = open_meeting_library(dir);
    ASSERT_TRUE(opened) << opened.error();
    fill(opened->db);
  }

  std::shared_ptr<AppState> start() {
    auto started = start_application();
    if (!started) ADD_FAILURE() << started.error();
    return started.value_or(nullptr);
  }

  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv data_env_{"XDG_DATA_HOME", std::nullopt};
  testing::ScopedEnv state_env_{"XDG_STATE_HOME", std::nullopt};
  testing::LogCapture log_;
};

std::optional<Meeting> meeting_of(AppState& state, std::string_view id) {
  auto library = state.library.lock();
  return query_meeting(library->db, id);
}

TEST_F(StartupTest, FirstStartWritesDefaultsAndCreatesTheFolders) {
  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "settings.json"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "meetings"));
  EXPECT_TRUE(fs::is_directory(models()));
  EXPECT_EQ(*state->settings.lock(), default_settings());
  {
    auto library = state->library.lock();
    EXPECT_EQ(library->library_error, std::nullopt);
    EXPECT_TRUE(query_all_meetings(library->db).empty());
    EXPECT_EQ(library->active_recording, std::nullopt);
  }
  {
    auto engine = state->engine->lock();
    EXPECT_EQ(engine->model_dir, model_path(default_settings().model)->string());
    EXPECT_FALSE(engine->loaded_engine.has_value());
    EXPECT_EQ(engine->engine_kind, EngineKind::Parakeet);
  }
  const std::uint64_t now_ms = unix_millis(now_utc());
  EXPECT_LE(state->engine_last_used_ms->load(), now_ms);
  EXPECT_GT(state->engine_last_used_ms->load(), now_ms - 60'000);
  EXPECT_NE(log_.text().find("[WARN][tovalmie] Configured transcription model is not downloaded yet"),
            std::string::npos)
      << log_.text();
}

// A temporary file a killed save left: written before the start.
void plant_leftover(const fs::path& path) {
  std::ofstream(path) << "partial";
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// Temporary files of this program's saves that a kill cut short go: from the data
// folder at the start, from the folder of each meeting after the first list. Nothing
// else goes: the files other programs name ".tmp" and six characters, a file with this
// program's name in a folder no meeting stores (the recording folder itself, another
// project beside the meetings), one written since the start (a save at work).
TEST_F(StartupTest, OnlyLeftoversOfThisProgramsSavesGoAndOnlyFromMeetingFolders) {
  const fs::path documents = home_.path() / "Documents";
  const fs::path meeting = documents / "2026-01-01 Standup";
  const fs::path other_project = documents / "Other project";
  const fs::path unlisted = data_dir() / "meetings" / "2026-01-02 Not a meeting";
  for (const fs::path& folder : {meeting, other_project, unlisted}) fs::create_directories(folder);
  testing::write_bytes(data_dir() / "settings.json", fmt::format(R"({{"recording_directory": "{}"}})", documents.string()));
  with_library(data_dir(), [&](Connection& db) {
    Meeting standup = sample_meeting("m1");
    standup.microphone_path = (meeting / "microphone.wav").string();
    insert_meeting(db, standup);
  });
  const std::string ours = ".tovalmie-Xy9Z00.tmp";
  const std::string theirs = ".tmpAb12Cd";
  for (const fs::path& folder : {data_dir(), documents, meeting, other_project, unlisted}) {
    plant_leftover(folder / ours);
    plant_leftover(folder / theirs);
  }
  // Another program of this kind saving while this one starts.
  std::ofstream(data_dir() / ".tovalmie-Later1.tmp") << "being written";
  fs::last_write_time(data_dir() / ".tovalmie-Later1.tmp", fs::file_time_type::clock::now() + std::chrono::minutes(1));

  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_FALSE(fs::exists(data_dir() / ours));
  // Meeting folders are as many as meetings: theirs go after the first list.
  EXPECT_TRUE(fs::exists(meeting / ours));
  std::ofstream(meeting / ".tovalmie-Saving.tmp") << "being written";
  meeting_folder_maintenance(state, {});
  EXPECT_FALSE(fs::exists(meeting / ours));
  std::vector<fs::path> kept = {data_dir() / ".tovalmie-Later1.tmp", meeting / ".tovalmie-Saving.tmp",
                                documents / ours, other_project / ours, unlisted / ours};
  for (const fs::path& folder : {data_dir(), documents, meeting, other_project, unlisted}) kept.push_back(folder / theirs);
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(StartupTest, ADownloadedModelGivesNoWarningAndLeftoverExtractionsGo) {
  const fs::path model = *model_path(default_settings().model);
  fs::create_directories(model);
  const fs::path extracting = fs::path(model.string() + ".extracting");
  fs::create_directories(extracting / "inner");
  const fs::path partial = models() / "archive.tar.gz.partial";
  testing::write_bytes(partial, "half");

  ASSERT_TRUE(start());
  EXPECT_EQ(log_.text().find("not downloaded yet"), std::string::npos);
  EXPECT_FALSE(fs::exists(extracting));
  EXPECT_TRUE(fs::exists(partial));  // downloads resume from it
}

TEST_F(StartupTest, AnUnopenableLibraryFallsBackToMemoryWithTheErrorText) {
  // A folder where the database file should be: SQLite cannot open it.
  fs::create_directories(data_dir() / "meetings.sqlite3");
  auto state = start();
  ASSERT_TRUE(state);
  auto library = state->library.lock();
  const std::string expected = "Could not open the meeting library at " + (data_dir() / "meetings.sqlite3").string() +
                               ": unable to open database file. Check folder permissions and free disk space, then "
                               "restart Tovalmie.";
  EXPECT_EQ(library->library_error, expected);
  EXPECT_TRUE(query_all_meetings(library->db).empty());
  EXPECT_NE(log_.text().find(expected), std::string::npos);
}

// Another program (a database browser with a transaction open) holds the library. The
// start does not wait for it statement by statement, the library's commands say what is
// going on, and the library is used, its interrupted meetings recovered, as soon as that
// program lets go.
TEST_F(StartupTest, ALibraryHeldByAnotherProgramIsUsedOnceItIsFree) {
  with_library(data_dir(), [](Connection& db) {
    Meeting left = sample_meeting("left-processing");
    left.status = "processing";
    insert_meeting(db, left);
  });
  const fs::path file = data_dir() / "meetings.sqlite3";
  auto other = Connection::open(file.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE; UPDATE meetings SET title = title"));

  auto state = start();
  ASSERT_TRUE(state);
  const std::string held = fmt::format(kLibraryHeldText, file.string());
  EXPECT_EQ(current_library_error(*state->library.lock()), held);
  mark_interrupted_jobs(*state);
  // One look at the lock, not a wait per statement; nothing failed for good.
  EXPECT_EQ(log_.text().find("Failed to"), std::string::npos) << log_.text();
  EXPECT_NE(log_.text().find("The meeting library is held by another program"), std::string::npos);

  ASSERT_TRUE(other->exec("COMMIT"));
  auto library = state->library.lock();
  EXPECT_EQ(current_library_error(*library), std::nullopt);
  EXPECT_EQ(library->finish_opening, nullptr);
  auto meeting = query_meeting(library->db, "left-processing");
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->status, "recorded");
  EXPECT_EQ(meeting->processing_error, std::string(kInterruptedProcessingText));
}

// A damaged library and a full disk are told apart: the first is no matter of space.
TEST_F(StartupTest, ADamagedLibrarySaysSo) {
  fs::create_directories(data_dir());
  testing::write_bytes(data_dir() / "meetings.sqlite3", std::string(4096, 'x'));
  auto state = start();
  ASSERT_TRUE(state);
  const auto error = state->library.lock()->library_error;
  EXPECT_EQ(error, fmt::format(kLibraryDamagedText, (data_dir() / "meetings.sqlite3").string(),
                               "file is not a database"));
}

// 48 kHz mono samples after a header whose sizes were never written (both 0), as a
// track writer leaves it when the process dies before its first size update.
void write_unfinalised_track(const fs::path& path, double seconds) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * 48000), 1000);
  testing::write_bytes(path, testing::wav_header_bytes({1, 48000}, 0) + testing::sample_bytes(samples));
}

// ffprobe's idea of a file's duration in seconds; none when ffprobe is missing or fails.
std::optional<double> ffprobe_seconds(const fs::path& path) {
  const std::string command =
      "ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  char buffer[128] = {};
  const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  if (::pclose(pipe) != 0 || !read) return std::nullopt;
  return std::stod(buffer);
}

struct RecoveryCase {
  std::string name;
  std::string status;                                  // left by the crash
  std::function<void(const fs::path& folder)> files;   // what the crash left on disk
  std::string expected_status;
  std::optional<std::string> expected_error;
  double expected_duration;
  // A first processing run stores the mix path only at its end.
  bool mix_path_stored = true;
};

TEST_F(StartupTest, MeetingsLeftRecordingOrProcessingAreRecovered) {
  const std::vector<RecoveryCase> cases = {
      {"recording, both headers unfinalised", "recording",
       [](const fs::path& f) {
         write_unfinalised_track(f / "microphone.wav", 3.0);
         write_unfinalised_track(f / "system-audio.wav", 2.5);
       },
       "interrupted", std::string(kRecoveredRecordingText), 3.0},
      {"recording, microphone missing", "recording",
       [](const fs::path& f) { write_unfinalised_track(f / "system-audio.wav", 1.0); }, "interrupted",
       std::string(kRecoveredRecordingText), 1.0},
      {"recording, microphone header cut short", "recording",
       [](const fs::path& f) {
         testing::write_bytes(f / "microphone.wav", "RIFF\0\0\0\0WA");
         write_unfinalised_track(f / "system-audio.wav", 1.0);
       },
       "interrupted", std::string(kUnrepairableRecordingText), 1.0},
      {"processing with a half-written mix", "processing",
       [](const fs::path& f) {
         write_unfinalised_track(f / "microphone.wav", 1.0);
         testing::write_bytes(f / "meeting.wav.partial", "half a mix");
       },
       "recorded", std::string(kInterruptedProcessingText), 61.5},
      {"ready stays as it is", "ready", [](const fs::path&) {}, "ready", std::nullopt, 61.5},
      {"processing cut off in its first run", "processing",
       [](const fs::path& f) {
         write_unfinalised_track(f / "microphone.wav", 1.0);
         testing::write_bytes(f / "meeting.wav.partial", "half a mix");
       },
       "recorded", std::string(kInterruptedProcessingText), 61.5, false},
  };

  const fs::path meetings = data_dir() / "meetings";
  with_library(data_dir(), [&](Connection& db) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const fs::path folder = meetings / ("m" + std::to_string(i));
      fs::create_directories(folder);
      cases[i].files(folder);
      Meeting m = sample_meeting("m" + std::to_string(i));
      m.status = cases[i].status;
      m.microphone_path = (folder / "microphone.wav").string();
      m.system_audio_path = (folder / "system-audio.wav").string();
      if (m.status == "processing" && cases[i].mix_path_stored) m.mixed_audio_path = (folder / "meeting.wav").string();
      insert_meeting(db, m);
    }
  });

  auto state = start();
  ASSERT_TRUE(state);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RecoveryCase& c = cases[i];
    SCOPED_TRACE(c.name);
    auto meeting = meeting_of(*state, "m" + std::to_string(i));
    ASSERT_TRUE(meeting);
    EXPECT_EQ(meeting->status, c.expected_status);
    EXPECT_EQ(meeting->processing_error, c.expected_error);
    EXPECT_NEAR(meeting->duration_seconds, c.expected_duration, 1e-6);
    if (c.expected_status == "interrupted") {
      ASSERT_TRUE(meeting->ended_at);
      EXPECT_TRUE(parse_rfc3339(*meeting->ended_at).has_value()) << *meeting->ended_at;
    }
  }

  // The repaired tracks play for as long as they were recorded.
  const fs::path first = meetings / "m0";
  EXPECT_NEAR(track_duration_seconds(first / "microphone.wav"), 3.0, 1e-6);
  EXPECT_NEAR(track_duration_seconds(first / "system-audio.wav"), 2.5, 1e-6);
  if (auto probed = ffprobe_seconds(first / "microphone.wav")) {
    EXPECT_NEAR(*probed, 3.0, 0.01);
  } else {
    GTEST_LOG_(INFO) << "ffprobe not available; duration checked with the WAV reader only";
  }
  // The missing microphone became an empty track.
  EXPECT_TRUE(track_has_audio(meetings / "m1" / "microphone.wav"));
  // Processing: the half-written mix goes, the source audio stays.
  EXPECT_FALSE(fs::exists(meetings / "m3" / "meeting.wav.partial"));
  EXPECT_TRUE(fs::exists(meetings / "m3" / "microphone.wav"));
  EXPECT_FALSE(fs::exists(meetings / "m5" / "meeting.wav.partial"));
  EXPECT_TRUE(fs::exists(meetings / "m5" / "microphone.wav"));
  EXPECT_NE(log_.text().find("Failed to recover interrupted meeting m2: "), std::string::npos);
}

TEST_F(StartupTest, BackgroundWorkMarksJobsAndStartsMaintenanceUpdateChecksAndIdleWatcher) {
  with_library(data_dir(), [](Connection& db) {
    for (const char* status : {"queued", "running", "completed", "failed"}) {
      const std::string id = std::string("job-") + status;
      insert_meeting(db, sample_meeting(id));
      run_sql(db,
              "INSERT INTO processing_jobs (id, meeting_id, kind, status, error, created_at, updated_at) "
              "VALUES (?1, ?2, 'transcription', ?3, NULL, '2025-01-01T00:00:00+00:00', '2025-01-02T00:00:00+00:00')",
              id + ":transcription", id, status);
    }
  });
  // A "ready" meeting whose text files are missing: the maintenance writes them.
  const fs::path folder = data_dir() / "meetings" / "2025-01-01 0900 Standup";
  // One in a folder named after its id, which the maintenance renames: the page, whose
  // list was read before, is told its new paths.
  const fs::path by_id = data_dir() / "meetings" / "by-id";
  with_library(data_dir(), [&](Connection& db) {
    Meeting ready = sample_meeting("ready-one");
    ready.status = "ready";
    ready.transcript = "Hello there.";
    ready.microphone_path = (folder / "microphone.wav").string();
    insert_meeting(db, ready);
    Meeting moved = sample_meeting("by-id");
    moved.status = "ready";
    moved.microphone_path = (by_id / "microphone.wav").string();
    moved.system_audio_path = (by_id / "system-audio.wav").string();
    insert_meeting(db, moved);
  });
  fs::create_directories(folder);
  fs::create_directories(by_id);
  testing::write_bytes(by_id / "transcript.txt", "");
  // The release endpoint on loopback, announcing a newer version.
  const fs::path www = home_.path() / "www";
  fs::create_directories(www / "api");
  std::ofstream(www / "api" / "app-version") << R"({"version":"999.0.0"})";
  const testing::LoopbackHttpServer server(www);
  set_loopback_plain_http_for_testing(true);

  auto state = start();
  ASSERT_TRUE(state);
  testing::RecordingShell recorder;
  const Runtime runtime = make_runtime();
  const BackgroundWork work =
      start_background_work(state, runtime, recorder.shell(), UpdateCheckConfig{.base_url = server.base("ok")});

  {
    auto library = state->library.lock();
    for (const ProcessingJob& job : query_recent_jobs(library->db)) {
      SCOPED_TRACE(job.id);
      const bool was_active = job.meeting_id == "job-queued" || job.meeting_id == "job-running";
      EXPECT_EQ(job.status, was_active ? "interrupted" : job.meeting_id.substr(4));
      EXPECT_EQ(job.updated_at, "2025-01-02T00:00:00+00:00");
    }
  }
  // The maintenance waits for the page's first list.
  EXPECT_FALSE(fs::exists(folder / "transcript.txt"));
  first_list_answered(*state);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((recorder.named("update-available").empty() || !fs::exists(folder / "transcript.txt") ||
          recorder.named("meeting-state-changed").empty() ||
          log_.count("Model idle watcher thread started") == 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(recorder.named("update-available").size(), 1u);
  EXPECT_TRUE(fs::exists(folder / "transcript.txt"));
  const std::vector<testing::EmittedEvent> changed = recorder.named("meeting-state-changed");
  ASSERT_EQ(changed.size(), 1u);
  const std::string renamed = meeting_of(*state, "by-id")->microphone_path;
  EXPECT_NE(renamed, (by_id / "microphone.wav").string());
  const auto told = parse_json_value(changed[0].payload);
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["id"], "by-id");
  EXPECT_EQ((*told)["microphone_path"], renamed);
  EXPECT_EQ(log_.count("Model idle watcher thread started"), 1);
  // The hourly check waits out its first hour; stopping ends that wait.
  stop_background_work(work);
  EXPECT_TRUE(shutdown_runtime(runtime, std::chrono::seconds(5)));
  EXPECT_EQ(server.requests().size(), 1u);
  set_loopback_plain_http_for_testing(false);
}

TEST_F(StartupTest, TheEarlierLibraryMovesWithItsJournalAndItsPathsFollow) {
  const std::string legacy = legacy_dir().string();
  Meeting m = sample_meeting("legacy");
  m.microphone_path = legacy + "/meetings/a/microphone.wav";
  m.system_audio_path = "/backup" + legacy + "/meetings/a/system-audio.wav";  // contains it, not under it
  m.mixed_audio_path = legacy + "-old/meetings/a/meeting.wav";               // a sibling with a longer name
  write_legacy_library_with_wal(legacy_dir(), m);
  fs::create_directories(legacy_dir() / "meetings" / "a");

  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_FALSE(fs::exists(legacy_dir() / "meetings.sqlite3"));
  EXPECT_FALSE(fs::exists(legacy_dir() / "meetings.sqlite3-wal"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "meetings" / "a"));
  // The row lived only in the journal: it arrived, so the journal moved with its file.
  auto moved = meeting_of(*state, "legacy");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->microphone_path, data_dir().string() + "/meetings/a/microphone.wav");
  EXPECT_EQ(moved->system_audio_path, m.system_audio_path);
  EXPECT_EQ(moved->mixed_audio_path, m.mixed_audio_path);
}

struct TakenTargetCase {
  std::string name;
  std::string taken;  // the entry already in the data folder
};

TEST_F(StartupTest, ATakenTargetLeavesTheEarlierLibraryWhereItIs) {
  const std::vector<TakenTargetCase> cases = {
      {"a library exists", "meetings.sqlite3"},
      {"only a stray journal exists", "meetings.sqlite3-wal"},
  };
  for (const TakenTargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir legacy, data;
    write_legacy_library_with_wal(legacy.path(), sample_meeting("legacy"));
    testing::write_bytes(data.path() / c.taken, "already here");

    move_legacy_library(legacy.path(), data.path());
    EXPECT_TRUE(fs::exists(legacy.path() / "meetings.sqlite3"));
    EXPECT_TRUE(fs::exists(legacy.path() / "meetings.sqlite3-wal"));
    EXPECT_EQ(testing::read_bytes(data.path() / c.taken), "already here");
    for (const char* name : {"meetings.sqlite3", "meetings.sqlite3-wal"}) {
      if (name != c.taken) {
        EXPECT_FALSE(fs::exists(data.path() / name)) << name;
      }
    }
  }
}

TEST_F(StartupTest, PathsStayWhileTheEarlierFolderStillHoldsItsMeetings) {
  with_library(data_dir(), [&](Connection& db) {
    Meeting m = sample_meeting("kept");
    m.microphone_path = legacy_dir().string() + "/meetings/a/microphone.wav";
    insert_meeting(db, m);
    // The earlier folder still holds its meetings (their move failed or was refused),
    // so the stored paths still point at real files.
    fs::create_directories(legacy_dir() / "meetings");
    rewrite_legacy_audio_paths(db, legacy_dir(), data_dir());
    EXPECT_EQ(query_meeting(db, "kept")->microphone_path, m.microphone_path);
  });
}

// Maintenance over a library in the data folder, with the state held only here.
class FolderMaintenanceTest : public StartupTest {
 protected:
  fs::path meeting_folder(std::string_view name) const { return data_dir() / "meetings" / name; }

  void add(Connection& db, std::string id, std::string status, const fs::path& folder, bool with_transcript) {
    fs::create_directories(folder);
    testing::write_bytes(folder / "microphone.wav", "");
    if (with_transcript) testing::write_bytes(folder / "transcript.txt", "kept as it is");
    Meeting m = sample_meeting(std::move(id));
    m.status = std::move(status);
    m.title = "Budget review";
    m.transcript = "we agreed on the budget";
    m.microphone_path = (folder / "microphone.wav").string();
    m.system_audio_path = (folder / "system-audio.wav").string();
    insert_meeting(db, m);
  }
};

TEST_F(FolderMaintenanceTest, ReadyFoldersNamedAfterTheirIdFollowTheTitleAndMissingTextsAreWritten) {
  with_library(data_dir(), [&](Connection& db) {
    add(db, "by-id", "ready", meeting_folder("by-id"), true);
    add(db, "named", "ready", meeting_folder("Some other name"), false);
    add(db, "has-text", "ready", meeting_folder("Named and complete"), true);
    add(db, "recorded", "recorded", meeting_folder("recorded"), false);
    add(db, "gone", "ready", meeting_folder("gone"), false);
  });
  fs::remove_all(meeting_folder("gone"));
  auto state = start();
  ASSERT_TRUE(state);

  std::vector<std::string> moved;  // what the page's player is told of
  meeting_folder_maintenance(state, [&](const Meeting& meeting) { moved.push_back(meeting.microphone_path); });

  const std::string renamed = meeting_folder_name("2025-03-04T09:30:00+00:00", "Budget review", "by-id");
  EXPECT_EQ(moved, std::vector<std::string>{(meeting_folder(renamed) / "microphone.wav").string()});
  EXPECT_FALSE(fs::exists(meeting_folder("by-id")));
  EXPECT_TRUE(fs::is_directory(meeting_folder(renamed)));
  EXPECT_EQ(meeting_of(*state, "by-id")->microphone_path, (meeting_folder(renamed) / "microphone.wav").string());
  EXPECT_EQ(testing::read_bytes(meeting_folder(renamed) / "transcript.txt"), "kept as it is");

  EXPECT_TRUE(fs::is_directory(meeting_folder("Some other name")));  // not renamed
  EXPECT_NE(testing::read_bytes(meeting_folder("Some other name") / "transcript.txt").find("we agreed on the budget"),
            std::string::npos);
  EXPECT_EQ(testing::read_bytes(meeting_folder("Named and complete") / "transcript.txt"), "kept as it is");

  EXPECT_TRUE(fs::is_directory(meeting_folder("recorded")));  // other statuses untouched
  EXPECT_FALSE(fs::exists(meeting_folder("recorded") / "transcript.txt"));
  EXPECT_FALSE(fs::exists(meeting_folder("gone")));  // a deleted folder is not recreated
}

// Two meetings keeping their tracks in one folder named after one of them: the folder
// stays, both meetings find their tracks, and the page is told of no move.
TEST_F(FolderMaintenanceTest, AFolderNamedAfterItsIdThatAnotherMeetingSharesStaysWhole) {
  const fs::path shared = meeting_folder("by-id");
  with_library(data_dir(), [&](Connection& db) {
    add(db, "by-id", "ready", shared, true);
    testing::write_bytes(shared / "b-mic.wav", "");
    Meeting other = sample_meeting("other");
    other.status = "ready";
    other.microphone_path = (shared / "b-mic.wav").string();
    insert_meeting(db, other);
  });
  auto state = start();
  ASSERT_TRUE(state);
  std::vector<std::string> moved;
  for (int run = 0; run < 2; ++run) {  // and at the next start
    meeting_folder_maintenance(state, [&](const Meeting& meeting) { moved.push_back(meeting.id); });
    EXPECT_EQ(meeting_of(*state, "by-id")->microphone_path, (shared / "microphone.wav").string());
    EXPECT_EQ(meeting_of(*state, "other")->microphone_path, (shared / "b-mic.wav").string());
    EXPECT_TRUE(fs::exists(shared / "b-mic.wav"));
  }
  EXPECT_EQ(moved, std::vector<std::string>{});
}

// A kill between storing a change and writing the text files leaves them behind the
// library; the next start's pass brings the changed meetings' files up to date, and
// only theirs.
TEST_F(FolderMaintenanceTest, TextFilesLeftBehindTheLibraryAreRewrittenAndNoOthers) {
  const fs::path renamed = meeting_folder("Renamed");
  const fs::path noted = meeting_folder("Noted");
  const fs::path recorded = meeting_folder("Recorded");
  const fs::path untouched = meeting_folder("Untouched");
  with_library(data_dir(), [&](Connection& db) {
    add(db, "renamed", "ready", renamed, false);
    add(db, "noted", "ready", noted, false);
    add(db, "recorded", "recorded", recorded, false);
    add(db, "untouched", "ready", untouched, false);
    for (const char* id : {"renamed", "noted", "recorded", "untouched"}) write_meeting_text_files(db, id);
    run_sql(db, "DELETE FROM stale_text_files");
    testing::write_bytes(untouched / "transcript.txt", "kept as it is");
    // What the kills cut off after the commit.
    run_sql(db, "UPDATE meetings SET title = 'Plan' WHERE id IN ('renamed', 'recorded')");
    run_sql(db, "UPDATE meetings SET highlights = '[61.5]' WHERE id = 'noted'");
  });
  ASSERT_FALSE(fs::exists(noted / "notes.md"));
  auto state = start();
  ASSERT_TRUE(state);
  meeting_folder_maintenance(state);

  for (const fs::path& folder : {renamed, recorded})
    EXPECT_TRUE(testing::read_bytes(folder / "transcript.txt").starts_with("Plan\n")) << folder;
  EXPECT_NE(testing::read_bytes(noted / "notes.md").find("- [01:02]"), std::string::npos);
  EXPECT_EQ(testing::read_bytes(untouched / "transcript.txt"), "kept as it is");

  // Brought up to date once: the next start rewrites nothing.
  testing::write_bytes(renamed / "transcript.txt", "kept as it is");
  meeting_folder_maintenance(state);
  EXPECT_EQ(testing::read_bytes(renamed / "transcript.txt"), "kept as it is");
}

// The page's first list is what the user waits for at start: the maintenance handed
// to run after it starts only once the list command has answered, once, and work
// handed over later runs at once.
TEST_F(FolderMaintenanceTest, WaitsForTheFirstMeetingList) {
  with_library(data_dir(), [&](Connection& db) { add(db, "by-id", "ready", meeting_folder("by-id"), true); });
  auto state = start();
  ASSERT_TRUE(state);
  int runs = 0;
  run_after_first_list(*state, [&] {
    ++runs;
    meeting_folder_maintenance(state);
  });
  EXPECT_EQ(runs, 0);

  Dispatcher dispatcher = make_dispatcher(make_runtime());
  ASSERT_TRUE(register_commands(dispatcher, CommandContext{.shell = {}, .state = state}));
  ASSERT_TRUE(fs::is_directory(meeting_folder("by-id")));
  const auto listed = testing::call_command(dispatcher, "list_meetings");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(listed->find("\"by-id\""), std::string::npos);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fs::exists(meeting_folder("by-id")));  // renamed after the list

  ASSERT_TRUE(testing::call_command(dispatcher, "list_meetings"));
  EXPECT_EQ(runs, 1);
  run_after_first_list(*state, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(shutdown_runtime(dispatcher.runtime, std::chrono::seconds(10)));
}

// The library is read a piece at a time: the meetings at the first, the last and either
// side of a piece's end all get their work.
TEST_F(FolderMaintenanceTest, ReachesEveryMeetingOfALibraryReadInPieces) {
  const std::vector<int> with_work = {0, 1'999, 2'000, 4'499};
  with_library(data_dir(), [&](Connection& db) {
    run_sql(db, "BEGIN");
    for (int i = 0; i < 4'500; ++i) {
      const std::string id = fmt::format("m{:04}", i);
      if (std::ranges::find(with_work, i) != with_work.end()) {
        add(db, id, "ready", meeting_folder("Folder " + id), false);
        continue;
      }
      Meeting m = sample_meeting(id);  // its folder is gone: nothing to do
      m.status = "ready";
      m.microphone_path = (meeting_folder("Gone " + id) / "microphone.wav").string();
      insert_meeting(db, m);
    }
    run_sql(db, "COMMIT");
  });
  auto state = start();
  ASSERT_TRUE(state);
  meeting_folder_maintenance(state);
  for (int i : with_work) {
    const std::string id = fmt::format("m{:04}", i);
    EXPECT_TRUE(fs::exists(meeting_folder("Folder " + id) / "transcript.txt")) << id;
  }
}

TEST_F(FolderMaintenanceTest, EndsAtOnceWhenTheStateIsGone) {
  std::weak_ptr<AppState> gone;
  {
    auto state = start();
    ASSERT_TRUE(state);
    gone = state;
  }
  meeting_folder_maintenance(gone);  // nothing to reach; must not crash
  EXPECT_TRUE(gone.expired());
}

// The program as a user runs it after a crash: start-up repairs the library before the
// page is served, the background set-up marks jobs, and a signal ends it cleanly.
TEST_F(StartupTest, TheServedProgramRecoversFirstAndStopsOnASignal) {
  using namespace std::chrono_literals;
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    testing::TempDir run;
    with_library(data_dir(), [](Connection& db) {
      run_sql(db, "DELETE FROM meetings");
      Meeting left = sample_meeting("left-recording");
      left.status = "recording";
      left.microphone_path = "/nonexistent-folder/microphone.wav";  // cannot be repaired
      left.system_audio_path = "/nonexistent-folder/system-audio.wav";
      insert_meeting(db, left);
      upsert_processing_job(db, "left-recording", kTranscriptionJob, "running", std::nullopt);
    });
    const fs::path bridge_file = run / "bridge.json";
    testing::ChildProcess program({TOVALMIE_BINARY_DIR "/tovalmie", "--serve"},
                                  {{"HOME", home_.path().string()},
                                   {"XDG_DATA_HOME", std::nullopt},
                                   {"XDG_STATE_HOME", std::nullopt},
                                   {std::string(kBridgeFileVariable), bridge_file.string()}},
                                  run / "out.txt");
    ASSERT_TRUE(program.started());
    for (int i = 0; i < 750 && program.running() && !fs::exists(bridge_file); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(bridge_file)) << program.output();

    with_library(data_dir(), [](Connection& db) {
      auto meeting = query_meeting(db, "left-recording");
      ASSERT_TRUE(meeting);
      EXPECT_EQ(meeting->status, "interrupted");
      EXPECT_EQ(meeting->processing_error, std::string(kUnrepairableRecordingText));
      ASSERT_EQ(query_recent_jobs(db).size(), 1u);
      EXPECT_EQ(query_recent_jobs(db)[0].status, "interrupted");
    });
    program.signal(signal);
    EXPECT_EQ(program.wait(15s), 0) << program.output();
  }
}

}  // namespace
}  // namespace tovalmie
