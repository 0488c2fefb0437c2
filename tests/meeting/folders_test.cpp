/*
 * Checks where meeting folders live, how they are named, and how they are renamed and revealed.
 * The pure naming functions come first; the rename tests then use a real folder and a real SQLite
 * library and compare files on disk with the stored paths after each step. A rename sets the
 * folder aside under a hidden ".<id>.moving" name, stores the new paths and then moves the folder
 * to its new name. SQL triggers break in between these steps, and settle_interrupted_folder_moves
 * has to finish what an interruption left.
 */
#include "meeting/folders.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <functional>
#include <utility>
#include <vector>

#include "meeting/meeting_removal.h"
#include "support/app_state.h"
#include "support/log_capture.h"
#include "support/meeting_rows.h"
#include "support/scoped_env.h"
#include "util/fs.h"
#include "util/text.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::AppStateTest;
using testing::insert_meeting;
using testing::LogCapture;
using testing::run_sql;
using testing::sample_meeting;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kId = "7d3c2b1a-0f4e-4d5c-8b6a-9e8f7a6b5c4d";
// This is UTC; in Berlin it is 10:30 in March, which gives the "1030" in the expected names.
constexpr std::string_view kStart = "2025-03-04T09:30:00Z";

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A failed ASSERT leaves only this helper: the test is marked as failed but goes on with its next
// statement.
void touch(const fs::path& path, std::string_view bytes = "x") { ASSERT_TRUE(write_file(path, bytes)); }

TEST(MeetingsRoot, BlankOrAbsentSettingMeansTheDataFolder) {
  TempDir tmp;
  // Points the default data folder into the temporary one, so the result does not depend on the
  // user's environment.
  ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
  const fs::path fallback = tmp.path() / "tovalmie" / "meetings";
  EXPECT_EQ(meetings_root(std::nullopt), fallback);
  EXPECT_EQ(meetings_root(std::string("")), fallback);
  EXPECT_EQ(meetings_root(std::string(" \t ")), fallback);
  // White space is looked at only to decide whether the setting is blank; a real path keeps its
  // outer blanks.
  EXPECT_EQ(meetings_root(std::string(" /srv/rec ")), fs::path(" /srv/rec "));
}

struct NameCase {
  std::string label;
  std::string started_at;
  std::string title;
  std::string expected;
};

TEST(MeetingFolderName, LocalStampAndCleanedTitle) {
  // The stamp is written in local time, so the zone is fixed for the run of the test.
  ScopedEnv tz("TZ", "Europe/Berlin");
  const std::string date = "2025-03-04 1030";
  // A stamp at the start of the title is dropped, whatever its day, since the name gets its own.
  // Forbidden and control characters act as blanks, and runs of blanks shrink to one. The limit of
  // 80 characters includes the stamp: 15 for the stamp, 1 blank and 64 of the title. Trailing dots
  // and blanks go after the cut as well, so 63 letters and a dot end as 63 letters. With neither a
  // readable start nor a usable title the id is the name.
  const std::vector<NameCase> cases = {
      {"plain title", std::string(kStart), "Weekly sync", date + " Weekly sync"},
      {"stamp and middle dot dropped", std::string(kStart), "2025-03-04 10:30 \u00B7 Weekly sync",
       date + " Weekly sync"},
      {"only a stamp", std::string(kStart), "2025-03-04 10:30", date},
      {"stamp of another day still dropped", std::string(kStart), "1999-12-31 23:59Weekly", date + " Weekly"},
      {"forbidden characters", std::string(kStart), "Q1: plan/review?", date + " Q1 plan review"},
      {"all forbidden characters", std::string(kStart), "a\"b*c/d:e<f>g?h\\i|j", date + " a b c d e f g h i j"},
      {"white space runs", std::string(kStart), "  a\tb\n\r\nc  ", date + " a b c"},
      {"control characters", std::string(kStart), "a\x01" "b\x7f" "c\u0085d\u009fe", date + " a b c d e"},
      {"letters of any script stay", std::string(kStart), "Café — Planung. 会议", date + " Café — Planung. 会议"},
      {"trailing dots", std::string(kStart), "Notes...", date + " Notes"},
      {"only dots", std::string(kStart), "...", date},
      {"dots and blanks mixed at the end", std::string(kStart), "Plan . . .", date + " Plan"},
      {"200 letters cut to 80 characters", std::string(kStart), repeat("a", 200), date + " " + repeat("a", 64)},
      {"a cut ending in a dot loses it", std::string(kStart), repeat("a", 63) + ".bbb", date + " " + repeat("a", 63)},
      {"summer time", "2025-07-01T08:00:00+00:00", "Standup", "2025-07-01 1000 Standup"},
      {"lower-case t and z", "2025-03-04t09:30:00z", "x", date + " x"},
      {"unparsable start keeps the title", "yesterday", "Standup", "Standup"},
      {"unparsable start and blank title", "yesterday", " \t", std::string(kId)},
      {"unparsable start and dots only", "", "..", std::string(kId)},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(meeting_folder_name(c.started_at, c.title, kId), c.expected);
  }
}

TEST(MeetingFolderName, StaysWithinTheFileNameLimitOfLinux) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  // 80 characters of emoji would be 16 + 64 * 4 = 272 bytes: cut on a character.
  const std::string emoji = meeting_folder_name(kStart, repeat("\U0001F600", 100), kId);
  // 16 bytes of stamp and blank plus 56 * 4 bytes of emoji make 240. A file name on Linux may have
  // 255 bytes, so a suffix such as " (2)" still fits behind it.
  EXPECT_EQ(emoji, "2025-03-04 1030 " + repeat("\U0001F600", 56));
  EXPECT_EQ(emoji.size(), 240u);
  // Within both limits nothing changes: 80 characters of three bytes are 208 bytes.
  EXPECT_EQ(meeting_folder_name(kStart, repeat("\u20AC", 100), kId), "2025-03-04 1030 " + repeat("\u20AC", 64));
  // A cut that ends in a blank loses it, also after the byte cut.
  const std::string spaced = meeting_folder_name("", repeat("\U0001F600", 59) + " " + repeat("\U0001F600", 9), kId);
  EXPECT_EQ(spaced, repeat("\U0001F600", 59));
}

TEST(UniqueFolderPath, CountsFromTwoAndTreatsTheCurrentFolderAsFree) {
  TempDir tmp;
  const fs::path root = tmp.path();
  EXPECT_EQ(unique_folder_path(root, "Standup"), root / "Standup");
  fs::create_directory(root / "Standup");
  EXPECT_EQ(unique_folder_path(root, "Standup"), root / "Standup (2)");
  touch(root / "Standup (2)");  // a file takes the name as well
  EXPECT_EQ(unique_folder_path(root, "Standup"), root / "Standup (3)");
  // The third argument is the folder the meeting has now. Its name counts as free, otherwise a
  // rename to the same title would give the folder a new number each time.
  EXPECT_EQ(unique_folder_path(root, "Standup", root / "Standup"), root / "Standup");
  fs::create_directory(root / "Standup (3)");
  EXPECT_EQ(unique_folder_path(root, "Standup", root / "Standup (3)"), root / "Standup (3)");
  // A current folder that matches none of the candidates changes nothing, so the count goes past
  // the three taken names to 4.
  EXPECT_EQ(unique_folder_path(root, "Standup", root / "elsewhere"), root / "Standup (4)");
}

TEST(CreateMeetingFolder, OwnerOnlyWithParentsAndNoClash) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  TempDir tmp;
  // Both levels are missing at first, so the call has to create the parents too, and the loop
  // below expects owner-only rights on them as well.
  const std::string root = (tmp.path() / "recordings" / "2025").string();
  auto first = create_meeting_folder(root, kStart, "Weekly sync", kId);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, fs::path(root) / "2025-03-04 1030 Weekly sync");
  auto second = create_meeting_folder(root, kStart, "Weekly sync", kId);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, fs::path(root) / "2025-03-04 1030 Weekly sync (2)");
  for (const fs::path& made : {tmp.path() / "recordings", fs::path(root), *first, *second}) {
    SCOPED_TRACE(made.string());
    struct stat info{};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }

  // A plain file as the root stops the creation, and the system's message is returned without a
  // prefix.
  touch(tmp.path() / "file");
  auto refused = create_meeting_folder((tmp.path() / "file").string(), kStart, "x", kId);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
}

TEST(AudioFolderOf, FirstStoredPathWithAParent) {
  struct Case {
    std::string label;
    std::string microphone, system;
    std::optional<std::string> mixed;
    std::optional<fs::path> expected;
  };
  // The order is microphone, system audio, mix. An empty path or a bare file name has no folder to
  // offer, so the search moves on to the next one.
  const std::vector<Case> cases = {
      {"microphone first", "/a/m/microphone.wav", "/b/system-audio.wav", "/c/meeting.wav", fs::path("/a/m")},
      {"empty microphone", "", "/b/system-audio.wav", std::nullopt, fs::path("/b")},
      {"no parent is passed over", "microphone.wav", "", "/c/meeting.wav", fs::path("/c")},
      {"only the mix", "", "", "/c/meeting.wav", fs::path("/c")},
      {"nothing stored", "", "", std::nullopt, std::nullopt},
      {"empty mix", "", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Meeting meeting;
    meeting.microphone_path = c.microphone;
    meeting.system_audio_path = c.system;
    meeting.mixed_audio_path = c.mixed;
    EXPECT_EQ(audio_folder_of(meeting), c.expected);
  }
}

TEST(RebaseIntoFolder, KeepsTheFileNameOnly) {
  const fs::path folder = "/rec/New name";
  // The last three have no usable file name and stay as stored. Appending ".." to the new folder
  // would name the parent of that folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/rec/Old/microphone.wav", "/rec/New name/microphone.wav"},
      {"meeting.wav", "/rec/New name/meeting.wav"},
      {"", ""},
      {"/", "/"},
      {"/rec/Old/..", "/rec/Old/.."},
  };
  for (const auto& [stored, expected] : cases) EXPECT_EQ(rebase_into_folder(folder, stored), expected) << stored;
}

// A meeting whose three tracks lie in `root`/"Old name", stored in the library.
class RenameFolderTest : public AppStateTest {
 protected:
  void SetUp() override {
    // The base class sets up the library and the temporary folder, which the lines below use.
    AppStateTest::SetUp();
    root_ = tmp_.path() / "meetings";
    old_ = root_ / "Old name";
    fs::create_directories(old_);
    // No column of the row names transcript.txt, so where it ends up shows whether the folder
    // moved as a whole or the tracks alone.
    for (const char* file : {"microphone.wav", "system-audio.wav", "meeting.wav", "transcript.txt"}) touch(old_ / file);
    meeting_ = sample_meeting("m1");
    meeting_.title = "Weekly sync";
    meeting_.microphone_path = (old_ / "microphone.wav").string();
    meeting_.system_audio_path = (old_ / "system-audio.wav").string();
    meeting_.mixed_audio_path = (old_ / "meeting.wav").string();
    insert_meeting(library()->db, meeting_);
  }

  void rename() { rename_meeting_folder(*library(), "m1"); }
  // Reads the row again on each call, so a check sees what was saved and not the copy in
  // `meeting_`.
  Meeting stored() { return query_meeting(library()->db, "m1").value(); }
  std::optional<std::string> retained() {
    auto statement = library()->db.prepare("SELECT path FROM retained_meeting_folders WHERE meeting_id = 'm1'");
    // No row and a failed step both give nullopt.
    if (!statement->step().value_or(false)) return std::nullopt;
    return statement->column_text(0).value();
  }
  void expect_unchanged() {
    EXPECT_TRUE(fs::exists(old_ / "microphone.wav"));
    EXPECT_EQ(stored().microphone_path, meeting_.microphone_path);
    EXPECT_EQ(stored().mixed_audio_path, meeting_.mixed_audio_path);
  }

  ScopedEnv tz_{"TZ", "Europe/Berlin"};
  fs::path root_, old_;
  Meeting meeting_;
  // Only a name, without a parent: the tests join it to `root_`. It depends on the zone set by
  // `tz_`.
  const fs::path new_ = fs::path("2025-03-04 1030 Weekly sync");
};

TEST_F(RenameFolderTest, FollowsTheTitleAndRebasesEveryStoredPath) {
  // The retained row names the same folder as the tracks, so it has to follow the move as well.
  run_sql(library()->db, "INSERT INTO retained_meeting_folders (meeting_id, path) VALUES ('m1', ?1)", old_.string());
  LogCapture log;
  rename();
  const fs::path target = root_ / new_;
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_TRUE(fs::exists(target / "transcript.txt"));
  const Meeting after = stored();
  EXPECT_EQ(after.microphone_path, (target / "microphone.wav").string());
  EXPECT_EQ(after.system_audio_path, (target / "system-audio.wav").string());
  EXPECT_EQ(after.mixed_audio_path, (target / "meeting.wav").string());
  EXPECT_EQ(retained(), target.string());
  EXPECT_EQ(log.text(), "");
}

TEST_F(RenameFolderTest, RetainedFolderOfAPrunedMeetingFollowsToo) {
  // With the tracks gone from the row, only the retained row still leads to the folder.
  run_sql(library()->db,
          "UPDATE meetings SET microphone_path = '', system_audio_path = '', mixed_audio_path = NULL WHERE id = 'm1'");
  run_sql(library()->db, "INSERT INTO retained_meeting_folders (meeting_id, path) VALUES ('m1', ?1)", old_.string());
  rename();
  EXPECT_TRUE(fs::exists(root_ / new_ / "transcript.txt"));
  EXPECT_EQ(retained(), (root_ / new_).string());
  // An empty path must stay empty; joined to the new folder it would look like a stored track.
  EXPECT_EQ(stored().microphone_path, "");
  EXPECT_EQ(stored().mixed_audio_path, std::nullopt);
}

TEST_F(RenameFolderTest, LeavesBusyOrAlreadyNamedFoldersAlone) {
  for (const char* status : {"recording", "processing"}) {
    SCOPED_TRACE(status);
    run_sql(library()->db, "UPDATE meetings SET status = ?1 WHERE id = 'm1'", status);
    rename();
    expect_unchanged();
  }
  run_sql(library()->db, "UPDATE meetings SET status = 'ready' WHERE id = 'm1'");
  // The row already says ready here, so it is the running session that must hold the rename back.
  library()->active_recording = RecordingSession{.id = "m1"};
  rename();
  expect_unchanged();
  library()->active_recording.reset();

  // Another meeting holds the plain name: this one keeps its " (2)".
  fs::create_directory(root_ / new_);
  const fs::path second = root_ / "2025-03-04 1030 Weekly sync (2)";
  rename();
  ASSERT_TRUE(fs::exists(second / "microphone.wav"));
  // The second call finds the plain name still taken and its own " (2)" folder in place. That
  // folder counts as free, so the name does not move on to " (3)".
  rename();
  EXPECT_TRUE(fs::exists(second / "microphone.wav"));
  EXPECT_EQ(stored().microphone_path, (second / "microphone.wav").string());
}

TEST_F(RenameFolderTest, FailedSaveMovesTheFolderBack) {
  // The trigger refuses the save of the new paths, when the folder has already left its old name.
  // The rename then has to bring the folder back, since the row still names it there.
  run_sql(library()->db,
          "CREATE TRIGGER refuse BEFORE UPDATE OF microphone_path ON meetings "
          "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  LogCapture log;
  rename();
  expect_unchanged();
  EXPECT_FALSE(fs::exists(root_ / new_));
  EXPECT_NE(log.text().find("[ERROR][tovalmie::meeting] Failed to save renamed folder paths for meeting m1: "
                            "disk is full\n"),
            std::string::npos)
      << log.text();
}

// Called by a trigger while the new paths are saved: a folder appears at the path the
// function was registered with.
void occupy_folder(sqlite3_context* context, int, sqlite3_value**) {
  // SQLite hands back the pointer given at registration, so the path behind it must live for as
  // long as a trigger can call the function.
  const auto* path = static_cast<const fs::path*>(sqlite3_user_data(context));
  fs::create_directory(*path);
  sqlite3_result_null(context);
}

TEST_F(RenameFolderTest, FailedMoveBackLeavesTheFolderForTheNextStartAndReplacesNothing) {
  Connection& db = library()->db;
  ASSERT_EQ(sqlite3_create_function(db.handle(), "occupy_old_folder", 0, SQLITE_UTF8, &old_, occupy_folder, nullptr,
                                    nullptr),
            SQLITE_OK);
  // The folder is made first and the update refused second. ABORT undoes the changes in the
  // database but not the folder on disk, so the old name is taken when the rename wants to go
  // back.
  run_sql(db,
          "CREATE TRIGGER refuse BEFORE UPDATE OF microphone_path ON meetings "
          "BEGIN SELECT occupy_old_folder(); SELECT RAISE(ABORT, 'disk is full'); END");
  LogCapture log;
  rename();
  const fs::path moving = root_ / ".m1.moving";
  EXPECT_TRUE(fs::exists(moving / "microphone.wav"));
  // A plain rename() on POSIX silently replaces an empty directory. The folder still being there,
  // together with error 17 in the log, shows that the move back refuses an existing target.
  EXPECT_TRUE(fs::is_empty(old_));
  EXPECT_NE(log.text().find(fmt::format("Could not move meeting folder {} back to {}: File exists (os error 17)",
                                        moving.string(), old_.string())),
            std::string::npos)
      << log.text();

  // The next start: the old name is taken, so the folder takes a free one beside it and
  // the row follows.
  run_sql(db, "DROP TRIGGER refuse");
  // The result is the number of folders brought back. The second argument lists the folders in
  // which set-aside ones are looked for.
  EXPECT_EQ(settle_interrupted_folder_moves(db, meeting_folder_parents(db, {root_})), 1u);
  const fs::path free = root_ / "Old name (2)";
  EXPECT_TRUE(fs::exists(free / "microphone.wav"));
  EXPECT_EQ(stored().microphone_path, (free / "microphone.wav").string());
  EXPECT_EQ(stored().mixed_audio_path, (free / "meeting.wav").string());
  EXPECT_TRUE(fs::is_empty(old_));
}

TEST_F(RenameFolderTest, ANewNameTakenWhileThePathsAreSavedGivesTheNextFreeOne) {
  Connection& db = library()->db;
  fs::path target = root_ / new_;
  ASSERT_EQ(sqlite3_create_function(db.handle(), "occupy_new_folder", 0, SQLITE_UTF8, &target, occupy_folder, nullptr,
                                    nullptr),
            SQLITE_OK);
  // The new name is taken after its path was stored and before the folder arrives there. The
  // rename must pick the next free name and store the paths again. If the trigger fires again,
  // create_directory finds the folder in place and returns false without an error.
  run_sql(db,
          "CREATE TRIGGER occupy AFTER UPDATE OF microphone_path ON meetings BEGIN SELECT occupy_new_folder(); END");
  rename();
  const fs::path second = root_ / "2025-03-04 1030 Weekly sync (2)";
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_TRUE(fs::exists(second / "microphone.wav"));
  EXPECT_EQ(stored().microphone_path, (second / "microphone.wav").string());
  EXPECT_FALSE(fs::exists(root_ / ".m1.moving"));
}

// A folder moves only when it holds its meeting whole and nothing of another meeting:
// every row that names it, or names what it would become, must still find its files.
struct SharedFolderCase {
  std::string name;
  // Runs after the meeting's own folder and row are back in their first state, and adds what the
  // case is about.
  std::function<void(Connection&, const fs::path& old, const fs::path& target)> arrange;
  bool moves;
};

TEST_F(RenameFolderTest, AFolderAnotherMeetingStoresFilesInKeepsItsName) {
  // Stores a second meeting with the given tracks; the files themselves are up to the case, so a
  // row may name files that do not exist.
  const auto other = [](Connection& db, const fs::path& mic, const fs::path& system) {
    Meeting m2 = sample_meeting("m2");
    m2.microphone_path = mic.string();
    m2.system_audio_path = system.string();
    insert_meeting(db, m2);
  };
  // The last case is the counterpart: "Old name 2" begins with the text "Old name" but is a
  // different folder, so paths have to be compared by their parts and not as string prefixes.
  const std::vector<SharedFolderCase> cases = {
      {"another meeting's tracks lie in it",
       [&](Connection& db, const fs::path& old, const fs::path&) {
         touch(old / "b-mic.wav");
         touch(old / "b-sys.wav");
         other(db, old / "b-mic.wav", old / "b-sys.wav");
       },
       false},
      {"another meeting's track only is in it",
       [&](Connection& db, const fs::path& old, const fs::path&) {
         touch(old / "b-sys.wav");
         other(db, "", old / "b-sys.wav");
       },
       false},
      {"another meeting's folder is inside it",
       [&](Connection& db, const fs::path& old, const fs::path&) {
         fs::create_directory(old / "inner");
         touch(old / "inner" / "microphone.wav");
         other(db, old / "inner" / "microphone.wav", "");
       },
       false},
      {"a pruned meeting keeps it as its folder",
       [&](Connection& db, const fs::path& old, const fs::path&) {
         other(db, "", "");
         run_sql(db, "INSERT INTO retained_meeting_folders (meeting_id, path) VALUES ('m2', ?1)", old.string());
       },
       false},
      {"another meeting's stored paths name the new name",
       [&](Connection& db, const fs::path&, const fs::path& target) {
         other(db, target / "microphone.wav", target / "system-audio.wav");
       },
       false},
      {"a track of its own lies elsewhere",
       [&](Connection& db, const fs::path&, const fs::path&) {
         fs::create_directories(root_ / "Elsewhere");
         touch(root_ / "Elsewhere" / "meeting.wav");
         run_sql(db, "UPDATE meetings SET mixed_audio_path = ?1 WHERE id = 'm1'",
                 (root_ / "Elsewhere" / "meeting.wav").string());
       },
       false},
      {"another meeting in a folder whose name starts with this one's",
       [&](Connection& db, const fs::path& old, const fs::path&) {
         const fs::path sibling = old.string() + " 2";
         fs::create_directories(sibling);
         touch(sibling / "microphone.wav");
         other(db, sibling / "microphone.wav", "");
       },
       true},
  };
  for (const SharedFolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The handle is given up at the end of this block, before rename() asks for the library
      // itself.
      auto locked = library();
      run_sql(locked->db, "DELETE FROM meetings");
      // Clears what the case before left, whether the folder was moved or not.
      for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
      fs::create_directories(old_);
      for (const char* file : {"microphone.wav", "system-audio.wav", "meeting.wav", "transcript.txt"})
        touch(old_ / file);
      insert_meeting(locked->db, meeting_);
      c.arrange(locked->db, old_, root_ / new_);
    }
    const auto tracks = [](const Meeting& m) {
      // The fixed order lets the loops below match a track before the rename with the same track
      // afterwards by its index.
      return std::vector<std::string>{m.microphone_path, m.system_audio_path, m.mixed_audio_path.value_or("")};
    };
    const std::vector<Meeting> before = query_all_meetings(library()->db);
    // Remembers which files were there before. In one case the rows name files that were never
    // made, and those must not count as lost.
    std::vector<std::vector<bool>> present;
    for (const Meeting& m : before) {
      present.emplace_back();
      for (const std::string& track : tracks(m)) present.back().push_back(!track.empty() && fs::exists(track));
    }
    LogCapture log;
    rename();
    // Every track that was there is still where its row says.
    for (std::size_t i = 0; i < before.size(); ++i) {
      const std::vector<std::string> after = tracks(query_meeting(library()->db, before[i].id).value());
      for (std::size_t t = 0; t < after.size(); ++t)
        EXPECT_TRUE(!present[i][t] || fs::exists(after[t])) << before[i].id << " lost " << after[t];
    }
    if (c.moves) {
      EXPECT_TRUE(fs::exists(root_ / new_ / "microphone.wav"));
      EXPECT_EQ(stored().microphone_path, (root_ / new_ / "microphone.wav").string());
    } else {
      EXPECT_TRUE(fs::exists(old_ / "microphone.wav"));
      EXPECT_EQ(stored().microphone_path, meeting_.microphone_path);
      EXPECT_FALSE(fs::exists(root_ / new_));
      // The reason after the colon differs from case to case, so only the beginning of the message
      // is compared.
      EXPECT_NE(log.text().find(fmt::format("Keeping meeting folder {}; rename failed: ", old_.string())),
                std::string::npos)
          << log.text();
    }
  }
}

// A set-aside folder whose expected name was taken goes under a free name: the row names
// it before the folder moves there, so a kill between the two never leaves the row
// naming the folder that took the name.
void record_folder_set_aside(sqlite3_context* context, int, sqlite3_value**) {
  auto* seen = static_cast<std::pair<fs::path, std::vector<bool>>*>(sqlite3_user_data(context));
  // Runs inside the update: true means the folder was still set aside when the paths were stored.
  seen->second.push_back(fs::exists(seen->first));
  sqlite3_result_null(context);
}

TEST_F(RenameFolderTest, SettlingUnderAFreeNameStoresThePathsBeforeTheFolderMoves) {
  Connection& db = library()->db;
  const fs::path moving = root_ / ".m1.moving";
  // Builds by hand what a kill leaves: the folder is set aside, the row names the old place, and
  // someone else's folder has taken that name in the meantime.
  fs::rename(old_, moving);
  fs::create_directories(old_);
  touch(old_ / "microphone.wav", "someone else's");
  std::pair<fs::path, std::vector<bool>> seen{moving, {}};
  ASSERT_EQ(sqlite3_create_function(db.handle(), "record_set_aside", 0, SQLITE_UTF8, &seen, record_folder_set_aside,
                                    nullptr, nullptr),
            SQLITE_OK);
  run_sql(db, "CREATE TRIGGER record AFTER UPDATE OF microphone_path ON meetings BEGIN SELECT record_set_aside(); END");

  EXPECT_EQ(settle_interrupted_folder_moves(db, meeting_folder_parents(db, {root_})), 1u);
  // One entry means that the paths were stored once, and true that the folder had not moved yet.
  EXPECT_EQ(seen.second, std::vector<bool>{true}) << "the paths were stored after the folder had moved";
  const fs::path free = root_ / "Old name (2)";
  EXPECT_EQ(stored().microphone_path, (free / "microphone.wav").string());
  EXPECT_TRUE(fs::exists(free / "transcript.txt"));
  EXPECT_EQ(read_file(old_ / "microphone.wav"), "someone else's");

  // The save fails: the folder stays set aside and the row still names the old folder
  // for the next start; nothing moved into the free name.
  run_sql(db, "DROP TRIGGER record");
  // Goes back to the interrupted state for a second try: the folder is set aside again and the row
  // names the old folder. The paths must be put back before the refusing trigger exists, or this
  // save would fail too.
  fs::rename(free, moving);
  ASSERT_TRUE(save_relocated_paths(db, "m1", meeting_.microphone_path, meeting_.system_audio_path,
                                   meeting_.mixed_audio_path, old_));
  run_sql(db,
          "CREATE TRIGGER refuse BEFORE UPDATE OF microphone_path ON meetings "
          "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  // A folder whose paths could not be saved does not count as settled.
  EXPECT_EQ(settle_interrupted_folder_moves(db, meeting_folder_parents(db, {root_})), 0u);
  EXPECT_TRUE(fs::exists(moving / "microphone.wav"));
  EXPECT_FALSE(fs::exists(free));
  EXPECT_EQ(stored().microphone_path, meeting_.microphone_path);
}

// What a kill leaves at each step of a rename, and what the next start makes of it.
struct InterruptedMoveCase {
  std::string name;
  std::string stored_folder;  // the folder the row names
  std::string taken;          // a file at the stored folder's name, when not empty
  std::string expected;       // where the meeting's files are afterwards
};

TEST_F(RenameFolderTest, TheNextStartPutsAFolderSetAsideWhereItsRowExpectsIt) {
  const std::vector<InterruptedMoveCase> cases = {
      {"killed before the new paths were stored", "Old name", "", "Old name"},
      {"killed after the new paths were stored", "2025-03-04 1030 Weekly sync", "", "2025-03-04 1030 Weekly sync"},
      {"the expected name was taken meanwhile", "Old name", "someone else's", "Old name (2)"},
  };
  Connection& db = library()->db;
  for (const InterruptedMoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Wherever the last case left it, the folder is set aside and the row names `stored_folder`.
    const fs::path stored_folder = root_ / c.stored_folder;
    // Each case leaves the files in another folder, so their present place is read from the row.
    const fs::path current = fs::path(stored().microphone_path).parent_path();
    // Moving the folder aside comes before the sweep below, which deletes everything in the root
    // except that one name.
    fs::rename(current, root_ / ".m1.moving");
    for (const auto& entry : fs::directory_iterator(root_))
      if (entry.path().filename() != ".m1.moving") fs::remove_all(entry.path());
    ASSERT_TRUE(save_relocated_paths(db, "m1", (stored_folder / "microphone.wav").string(),
                                     (stored_folder / "system-audio.wav").string(),
                                     (stored_folder / "meeting.wav").string(), stored_folder));
    // Here a plain file holds the name, so the folder has to go to " (2)" and the file must keep
    // its content.
    if (!c.taken.empty()) touch(stored_folder, c.taken);

    LogCapture log;
    EXPECT_EQ(settle_interrupted_folder_moves(db, meeting_folder_parents(db, {root_})), 1u);
    const fs::path expected = root_ / c.expected;
    EXPECT_EQ(fs::path(stored().microphone_path), expected / "microphone.wav");
    for (const char* file : {"microphone.wav", "system-audio.wav", "meeting.wav", "transcript.txt"})
      EXPECT_TRUE(fs::exists(expected / file)) << file;
    EXPECT_FALSE(fs::exists(root_ / ".m1.moving"));
    if (!c.taken.empty()) {
      EXPECT_EQ(read_file(stored_folder), c.taken);
    }
    EXPECT_NE(log.text().find("after an interrupted rename"), std::string::npos) << log.text();
  }
}

// A rename sets aside only folders of the user's own, so one of that name that another
// user made (in a shared recording folder) is never taken for the meeting's: neither in
// place of its folder, nor for a folder that is gone.
TEST_F(RenameFolderTest, AFolderSetAsideThatIsNotTheUsersOwnStays) {
  // Only root may give a folder to another user, so the test is skipped for other accounts.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const fs::path moving = root_ / ".m1.moving";
  for (const bool folder_gone : {false, true}) {
    SCOPED_TRACE(folder_gone ? "its folder gone" : "its folder in place");
    // In the second round the row names a folder that no longer exists, which is exactly when a
    // folder set aside would look like the missing one.
    if (folder_gone) fs::rename(old_, root_ / "Elsewhere");
    fs::create_directory(moving);
    touch(moving / "microphone.wav", "someone else's");
    ASSERT_EQ(::chown(moving.c_str(), 65534, 65534), 0);
    LogCapture log;
    {
      auto locked = library();
      EXPECT_EQ(settle_interrupted_folder_moves(locked->db, meeting_folder_parents(locked->db, {root_})), 0u);
    }
    EXPECT_EQ(read_file(moving / "microphone.wav"), "someone else's");
    EXPECT_EQ(stored().microphone_path, meeting_.microphone_path);
    // In the first round the real folder stays where it is; in the second nothing may appear at
    // its place.
    EXPECT_EQ(fs::exists(old_), !folder_gone);
    EXPECT_FALSE(fs::exists(root_ / "Old name (2)"));
    EXPECT_NE(log.text().find(fmt::format("Keeping meeting folder {}: it belongs to another user", moving.string())),
              std::string::npos)
        << log.text();
    // Makes room for the second round, which creates the folder anew.
    fs::remove_all(moving);
  }
}

TEST_F(RenameFolderTest, AFolderSetAsideForNoMeetingOfTheLibraryStays) {
  // The first name has the right form but an unknown id, the second lacks the leading dot, and the
  // third names a known meeting but is a plain file.
  const std::vector<std::string> names = {".gone.moving", "Meeting.moving", ".m1.moving"};
  fs::create_directory(root_ / ".gone.moving");   // the meeting's row is not there
  fs::create_directory(root_ / "Meeting.moving");  // a user's folder of that name
  touch(root_ / ".m1.moving");                     // not a folder
  LogCapture log;
  {
    auto locked = library();
    EXPECT_EQ(settle_interrupted_folder_moves(locked->db, meeting_folder_parents(locked->db, {root_})), 0u);
  }
  for (const std::string& name : names) EXPECT_TRUE(fs::exists(root_ / name)) << name;
  expect_unchanged();
  // The folder with the unknown id is kept and also reported, so that its owner can find it.
  EXPECT_NE(log.text().find(fmt::format("Keeping meeting folder {}: no meeting of the library expects it here",
                                        (root_ / ".gone.moving").string())),
            std::string::npos)
      << log.text();
}

class MeetingFolderPathTest : public AppStateTest {};

TEST(RevealFolder, RefusesWhatIsNotAFolderAndHandsOverOneAbsoluteUri) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "a b%");
  touch(tmp.path() / "file");
  std::vector<std::string> launched;
  // Records the URIs in place of opening a file manager, and reports success.
  const FolderLauncher record = [&](const std::string& uri) -> std::expected<void, std::string> {
    launched.push_back(uri);
    return {};
  };

  // The folder is checked before the launcher runs, so none of these three may reach the record.
  for (const fs::path& bad : {tmp.path() / "file", tmp.path() / "missing", fs::path("")}) {
    SCOPED_TRACE(bad.string());
    auto refused = reveal_folder(bad, record);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The folder does not exist anymore");
  }
  EXPECT_TRUE(launched.empty());

  ASSERT_TRUE(reveal_folder(tmp.path() / "a b%", record));
  ASSERT_EQ(launched.size(), 1u);
  // Blanks and percent signs must be escaped in a URI; an unescaped "%" would be read as the start
  // of an escape.
  EXPECT_EQ(launched[0], "file://" + tmp.path().string() + "/a%20b%25");

  // A relative path is made absolute against the current folder.
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process, so it is put back before the checks, which
  // may leave the test early.
  fs::current_path(tmp.path());
  auto relative = reveal_folder("a b%", record);
  fs::current_path(before);
  ASSERT_TRUE(relative);
  EXPECT_EQ(launched.back(), launched[0]);

  // An error of the launcher is passed on word for word.
  auto failing = reveal_folder(tmp.path(), [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No application is registered as handling this file"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "No application is registered as handling this file");
}

TEST_F(MeetingFolderPathTest, FallsBackToTheRetainedRow) {
  Meeting meeting = sample_meeting("m1");
  meeting.microphone_path = "";
  meeting.system_audio_path = "";
  insert_meeting(library()->db, meeting);
  EXPECT_EQ(meeting_folder_path(library()->db, meeting), std::nullopt);
  run_sql(library()->db, "INSERT INTO retained_meeting_folders (meeting_id, path) VALUES ('m1', '/rec/Kept')");
  EXPECT_EQ(meeting_folder_path(library()->db, meeting), fs::path("/rec/Kept"));
  // Changed in the passed object alone, not in the database. The result shows that the folder is
  // taken from the given meeting's tracks first and that the retained row is used only when these
  // offer none.
  meeting.system_audio_path = "/rec/Live/system-audio.wav";
  EXPECT_EQ(meeting_folder_path(library()->db, meeting), fs::path("/rec/Live"));
}

}  // namespace
}  // namespace tovalmie
