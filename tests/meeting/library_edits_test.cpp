#include "meeting/library_edits.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "meeting/jobs.h"
#include "meeting/meeting_removal.h"
#include "meeting/text_files.h"
#include "support/app_state.h"
#include "support/file_limits.h"
#include "support/log_capture.h"
#include "support/meeting_rows.h"
#include "support/scoped_env.h"
#include "support/sqlite_helpers.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

using Done = std::expected<void, std::string>;

namespace fs = std::filesystem;
using testing::AppStateTest;
using testing::insert_meeting;
using testing::insert_segment;
using testing::query_int;
using testing::run_sql;
using testing::sample_meeting;

using Segments = std::vector<TranscriptSegment>;

TEST(ReplaceAllOccurrences, LeftToRightWithoutOverlaps) {
  const struct {
    const char* text;
    const char* search;
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"banana", "a", "b", "bbnbnb"},
      {"aaa", "aa", "b", "ba"},
      {"banana", "Ana", "X", "banana"},  // case-sensitive
      {"a  b", " ", "", "ab"},            // an empty replacement deletes
      {"xx", "x", "xx", "xxxx"},          // the replacement is not searched again
      {"Grüße", "ü", "ue", "Grueße"},
      {"", "a", "b", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(replace_all_occurrences(c.text, c.search, c.replacement), c.expected) << c.text << " " << c.search;
}

class LibraryEdits : public AppStateTest {
 protected:
  void SetUp() override {
    AppStateTest::SetUp();
    fs::create_directories(folder_);
    meeting_.microphone_path = (folder_ / "microphone.wav").string();
    meeting_.system_audio_path = (folder_ / "system-audio.wav").string();
    meeting_.transcript = "banana Ana ana aaa";
    auto library = this->library();
    insert_meeting(library->db, meeting_);
    for (const TranscriptSegment& segment : kSegments) insert_segment(library->db, "m1", segment);
  }

  Segments segments() { return query_transcript_segments(library()->db, "m1").value(); }
  std::string transcript() { return query_meeting(library()->db, "m1").value().transcript; }

  const Segments kSegments = {{0, 1, "banana", std::nullopt}, {1, 2, "Ana ana", std::string("Bo")},
                              {2, 3, "aaa", std::nullopt}};
  fs::path folder_ = tmp_ / "meetings" / "m1";
  Meeting meeting_ = sample_meeting("m1");
};

TEST_F(LibraryEdits, ReplaceAllRewritesMatchingSegmentsAndTheTranscript) {
  struct Case {
    const char* search;
    const char* replacement;
    std::expected<std::vector<std::string>, std::string> texts;  // of the three segments afterwards
  };
  const Case cases[] = {
      {"a", "b", std::vector<std::string>{"bbnbnb", "Anb bnb", "bbb"}},
      {"aa", "b", std::vector<std::string>{"banana", "Ana ana", "ba"}},
      {"Ana", "Eve", std::vector<std::string>{"banana", "Eve ana", "aaa"}},
      {"ana", "", std::vector<std::string>{"bna", "Ana ", "aaa"}},
      {"aaa", "", std::vector<std::string>{"banana", "Ana ana", ""}},
      {"ANA", "x", std::unexpected("No matches found")},
      {"", "x", std::unexpected("Enter text to find")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.search) + " -> " + c.replacement);
    run_sql(library()->db, "DELETE FROM transcript_segments");
    for (const TranscriptSegment& segment : kSegments) insert_segment(library()->db, "m1", segment);
    run_sql(library()->db, "UPDATE meetings SET transcript = 'banana Ana ana aaa'");

    auto result = replace_all_transcript_text(*library(), "m1", c.search, c.replacement);
    if (!c.texts) {
      EXPECT_EQ(result, std::unexpected(c.texts.error()));
      EXPECT_EQ(segments(), kSegments);
      EXPECT_EQ(transcript(), "banana Ana ana aaa");
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, segments());
    std::vector<std::string> texts;
    for (const TranscriptSegment& segment : *result) texts.push_back(segment.text);
    EXPECT_EQ(texts, *c.texts);
    EXPECT_EQ((*result)[1].speaker, "Bo");
    EXPECT_EQ(transcript(), (*c.texts)[0] + " " + (*c.texts)[1] + " " + (*c.texts)[2]);
  }
  EXPECT_EQ(replace_all_transcript_text(*library(), "nobody", "a", "b"), std::unexpected("No matches found"));
  // The text files follow a successful replace.
  ASSERT_TRUE(replace_all_transcript_text(*library(), "m1", "banana", "mango"));
  EXPECT_NE(read_file(folder_ / kTranscriptFileName).value_or("").find("mango"), std::string::npos);
}

TEST_F(LibraryEdits, RenameStoresTheCleanedTitleMovesTheFolderAndAnUnknownIdChangesNothing) {
  auto renamed = rename_meeting(*library(), "m1", " \t Budget review\u00a0");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->title, "Budget review");
  // The folder follows the title, and the stored paths follow the folder.
  const fs::path moved = fs::path(renamed->microphone_path).parent_path();
  EXPECT_TRUE(moved.filename().string().ends_with(" Budget review")) << moved;
  EXPECT_TRUE(fs::is_directory(moved));
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_NE(read_file(moved / kTranscriptFileName).value_or("").find("Budget review"), std::string::npos);

  EXPECT_EQ(rename_meeting(*library(), "nobody", "Title"), std::unexpected("Meeting not found"));
  EXPECT_EQ(query_int(library()->db, "SELECT COUNT(*) FROM meetings WHERE title = 'Title'"), 0);

  // A title is cleaned as a new recording's: cut to 160 characters, named after the
  // given instant when blank.
  EXPECT_EQ(rename_meeting(*library(), "m1", std::string(200, 'x')).value().title, std::string(160, 'x'));
  testing::ScopedEnv tz("TZ", "Europe/Berlin");
  const UtcTime tuesday{std::chrono::seconds(1741084200)};  // 2025-03-04T10:30:00Z
  EXPECT_EQ(rename_meeting(*library(), "m1", " \u2003", tuesday).value().title, "Meeting · Tuesday, 11:30");
  EXPECT_EQ(query_meeting(library()->db, "m1")->title, "Meeting · Tuesday, 11:30");
}

TEST_F(LibraryEdits, HighlightsNeedARecordingAndKeepTheirOrder) {
  EXPECT_EQ(add_meeting_highlight(*library()), std::unexpected("No meeting is being recorded"));
  const MonoTime start = now_monotonic();
  library()->active_recording = RecordingSession{.id = "m1", .recording_start = start};
  EXPECT_EQ(add_meeting_highlight(*library(), start + std::chrono::milliseconds(1500)), 1.5);
  EXPECT_EQ(add_meeting_highlight(*library(), start + std::chrono::milliseconds(1250)), 1.25);
  EXPECT_EQ(add_meeting_highlight(*library(), start - std::chrono::seconds(1)), 0.0);
  EXPECT_EQ(query_meeting(library()->db, "m1")->highlights, (std::vector<double>{1.5, 1.25, 0.0}));

  library()->active_recording = RecordingSession{.id = "gone", .recording_start = start};
  EXPECT_EQ(add_meeting_highlight(*library()), std::unexpected("Meeting not found"));
}

TEST_F(LibraryEdits, SummaryAndNotesShareTheNoteMapButOnlyTheSummarySetsBoth) {
  auto note = save_meeting_note(state(), "m1", "summary_prompt", "  From the note  ");
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->local_notes.at("summary_prompt"), "From the note");
  EXPECT_EQ(note->summary, "");

  auto summary = save_meeting_summary(*library(), "m1", " Decided X \n");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->summary, "Decided X");
  EXPECT_EQ(summary->local_notes.at("summary_prompt"), "Decided X");
  auto emptied = save_meeting_summary(*library(), "m1", "   ");
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->summary, "");
  EXPECT_EQ(emptied->local_notes.at("summary_prompt"), "");

  state().settings.lock()->meeting_custom_prompts = {CustomPrompt{.id = "risks", .name = "Risks", .prompt = "p"}};
  auto custom = save_meeting_note(state(), "m1", "risks", "Budget");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->local_notes.at("risks"), "Budget");
  state().settings.lock()->meeting_custom_prompts.clear();
  EXPECT_EQ(save_meeting_note(state(), "m1", "risks", "x"), std::unexpected("Unknown note type"));
  EXPECT_EQ(save_meeting_note(state(), "nobody", "custom_prompt", "x"), std::unexpected("Meeting not found"));
  EXPECT_EQ(save_meeting_summary(*library(), "nobody", "x"), std::unexpected("Meeting not found"));
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using DeleteMeeting = LibraryEdits;

TEST_F(DeleteMeeting, RefusalsKeepTheMeetingAndItsFiles) {
  ASSERT_TRUE(write_file(meeting_.microphone_path, "mic"));
  struct Case {
    const char* label;
    std::function<void(LibraryState&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"being recorded", [](LibraryState& l) { l.active_recording = RecordingSession{.id = "m1"}; },
       "Stop the active meeting before deleting it"},
      {"processing", [](LibraryState& l) { run_sql(l.db, "UPDATE meetings SET status = 'processing'"); },
       "Finish or cancel this meeting's background jobs before deleting it"},
      {"a queued job", [](LibraryState& l) { upsert_processing_job(l.db, "m1", kTranscriptionJob, "queued", {}); },
       "Finish or cancel this meeting's background jobs before deleting it"},
  };
  for (const Case& c : cases) {
    auto library = this->library();
    run_sql(library->db, "UPDATE meetings SET status = 'ready'");
    run_sql(library->db, "DELETE FROM processing_jobs");
    library->active_recording.reset();
    c.arrange(*library);
    EXPECT_EQ(delete_meeting(*library, "m1"), std::unexpected(c.error)) << c.label;
    EXPECT_TRUE(query_meeting(library->db, "m1")) << c.label;
  }
  EXPECT_TRUE(fs::exists(meeting_.microphone_path));
  library()->active_recording.reset();
  EXPECT_EQ(delete_meeting(*library(), "nobody"), std::unexpected("Meeting not found"));
}

TEST_F(DeleteMeeting, RemovesItsFilesTheEmptyFolderAndTheRowWithItsCascades) {
  for (const char* name : {"microphone.wav", "system-audio.wav", "transcript.txt", "notes.md", "original.MP3"})
    ASSERT_TRUE(write_file(folder_ / name, name));
  upsert_processing_job(library()->db, "m1", kTranscriptionJob, "completed", {});
  ASSERT_EQ(delete_meeting(*library(), "m1"), Done());
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(query_int(library()->db, "SELECT COUNT(*) FROM meetings"), 0);
  EXPECT_EQ(query_int(library()->db, "SELECT COUNT(*) FROM transcript_segments"), 0);
  EXPECT_EQ(query_int(library()->db, "SELECT COUNT(*) FROM processing_jobs"), 0);
}

TEST_F(DeleteMeeting, APrunedMeetingLosesItsTextFilesAndAFolderWithOtherFilesStays) {
  // Retention blanked the audio paths and remembered the folder.
  run_sql(library()->db,
          "UPDATE meetings SET microphone_path = '', system_audio_path = '', mixed_audio_path = NULL");
  run_sql(library()->db, "INSERT INTO retained_meeting_folders (meeting_id, path) VALUES ('m1', ?1)",
          folder_.string());
  ASSERT_TRUE(write_file(folder_ / "transcript.txt", "t"));
  ASSERT_TRUE(write_file(folder_ / "notes.md", "n"));
  ASSERT_TRUE(write_file(folder_ / "my-slides.pdf", "kept"));
  ASSERT_EQ(delete_meeting(*library(), "m1"), Done());
  EXPECT_FALSE(fs::exists(folder_ / "transcript.txt"));
  EXPECT_FALSE(fs::exists(folder_ / "notes.md"));
  EXPECT_EQ(read_file(folder_ / "my-slides.pdf"), "kept");
  EXPECT_EQ(query_int(library()->db, "SELECT COUNT(*) FROM retained_meeting_folders"), 0);
}

// A folder shared with another meeting: only the deleted meeting's own files go, by
// the paths it stored, never by the names a recording usually gives them.
TEST_F(DeleteMeeting, RemovesOnlyItsOwnFilesFromAFolderItShares) {
  run_sql(library()->db, "UPDATE meetings SET microphone_path = ?1, system_audio_path = ?2", (folder_ / "a-mic.wav").string(),
          (folder_ / "a-sys.wav").string());
  Meeting other = sample_meeting("m2");
  other.title = "Budget review";
  other.transcript = "The budget is ready.";
  other.microphone_path = (folder_ / "microphone.wav").string();
  other.system_audio_path = (folder_ / "system-audio.wav").string();
  other.mixed_audio_path = (folder_ / "meeting.wav").string();
  insert_meeting(library()->db, other);
  for (const char* name : {"a-mic.wav", "a-sys.wav", "microphone.wav", "system-audio.wav", "meeting.wav",
                           "transcript.txt", "notes.md", "original.mp3"})
    ASSERT_TRUE(write_file(folder_ / name, name));

  ASSERT_EQ(delete_meeting(*library(), "m1"), Done());
  EXPECT_FALSE(query_meeting(library()->db, "m1"));
  EXPECT_FALSE(fs::exists(folder_ / "a-mic.wav"));
  EXPECT_FALSE(fs::exists(folder_ / "a-sys.wav"));
  for (const char* name : {"microphone.wav", "system-audio.wav", "meeting.wav", "original.mp3"})
    EXPECT_EQ(read_file(folder_ / name), name) << "the other meeting's " << name;
  // The text files hold the meeting that is left.
  EXPECT_NE(read_file(folder_ / "transcript.txt").value_or("").find("The budget is ready."), std::string::npos);
  EXPECT_FALSE(fs::exists(folder_ / "notes.md"));

  // The last meeting of the folder takes it along.
  ASSERT_EQ(delete_meeting(*library(), "m2"), Done());
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(names_in(tmp_ / "meetings"), std::vector<std::string>{});
}

// A file with a track's usual name that the meeting never stored is not its own.
TEST_F(DeleteMeeting, KeepsAFileItDidNotStoreAndTheFolderHoldingIt) {
  for (const char* name : {"microphone.wav", "system-audio.wav", "transcript.txt", "meeting.wav"})
    ASSERT_TRUE(write_file(folder_ / name, name));
  ASSERT_EQ(delete_meeting(*library(), "m1"), Done());
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"meeting.wav"});
  EXPECT_EQ(names_in(tmp_ / "meetings"), std::vector<std::string>{"m1"});
}

// A delete killed after it began is finished by the next start, however far it got,
// and takes nothing of the meeting that shares its folder.
TEST_F(DeleteMeeting, AKilledDeleteIsFinishedAtTheNextStart) {
  Meeting other = sample_meeting("m2");
  other.transcript = "The budget is ready.";
  other.microphone_path = (folder_ / "b-mic.wav").string();
  other.system_audio_path = (folder_ / "b-sys.wav").string();
  other.mixed_audio_path = (folder_ / "meeting.wav").string();
  const fs::path alone = tmp_ / "meetings" / "m3";
  Meeting third = sample_meeting("m3");
  third.microphone_path = (alone / "microphone.wav").string();
  third.system_audio_path = (alone / "system-audio.wav").string();
  third.mixed_audio_path = (alone / "meeting.wav").string();
  // Where a kill can stop a delete: its files go, then its empty folder, then its row.
  struct Case {
    const char* label;
    std::function<void(Connection&)> done_before_the_kill;
  };
  const Case cases[] = {
      {"the notes made", [](Connection&) {}},
      {"some files removed", [&](Connection&) {
         fs::remove(meeting_.microphone_path);
         fs::remove(third.microphone_path);
       }},
      {"the files and the empty folder gone", [&](Connection&) {
         for (const std::string& path : {meeting_.microphone_path, meeting_.system_audio_path}) fs::remove(path);
         fs::remove_all(alone);
       }},
      {"the rows gone too", [&](Connection& db) {
         for (const std::string& path : {meeting_.microphone_path, meeting_.system_audio_path}) fs::remove(path);
         fs::remove_all(alone);
         run_sql(db, "DELETE FROM meetings WHERE id <> 'm2'");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto library = this->library();
    run_sql(library->db, "DELETE FROM meetings");
    insert_meeting(library->db, meeting_);
    insert_meeting(library->db, other);
    insert_meeting(library->db, third);
    fs::create_directories(alone);
    for (const char* name : {"microphone.wav", "system-audio.wav", "b-mic.wav", "b-sys.wav", "meeting.wav",
                             "transcript.txt"})
      ASSERT_TRUE(write_file(folder_ / name, name));
    for (const char* name : {"microphone.wav", "system-audio.wav", "meeting.wav", "transcript.txt", "original.m4a"})
      ASSERT_TRUE(write_file(alone / name, name));
    ASSERT_EQ(write_removal_note(pending_removal_of(meeting_, folder_)), true);
    ASSERT_EQ(write_removal_note(pending_removal_of(third, alone)), true);
    c.done_before_the_kill(library->db);

    EXPECT_EQ(settle_interrupted_removals(library->db, meeting_folder_parents(library->db, {tmp_ / "meetings"})), 2u);
    EXPECT_FALSE(query_meeting(library->db, "m1"));
    EXPECT_FALSE(query_meeting(library->db, "m3"));
    EXPECT_TRUE(query_meeting(library->db, "m2"));
    EXPECT_EQ(names_in(tmp_ / "meetings"), std::vector<std::string>{"m1"});
    EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"b-mic.wav", "b-sys.wav", "meeting.wav", "transcript.txt"}));
    EXPECT_EQ(settle_interrupted_removals(library->db, meeting_folder_parents(library->db, {tmp_ / "meetings"})), 0u) << "settled once";
  }
}

// Start-up follows a note only as far as the library vouches for it: for a meeting of
// the library, whose delete puts its note there, and then only to the files that
// meeting's row stores. Whatever the note holds, and notes that are not this user's,
// are never followed.
TEST_F(DeleteMeeting, ANoteIsFollowedOnlyForAMeetingOfTheLibraryAndOnlyToItsOwnFiles) {
  const fs::path recordings = tmp_ / "Documents";
  const fs::path shared = recordings / "Team meeting";
  const fs::path project = recordings / "project";
  Meeting kept = sample_meeting("m2");
  kept.microphone_path = (shared / "microphone.wav").string();
  kept.system_audio_path = (shared / "system-audio.wav").string();
  Meeting moved = sample_meeting("m3");
  moved.microphone_path = (tmp_ / "elsewhere" / "m3" / "microphone.wav").string();
  {
    auto library = this->library();
    insert_meeting(library->db, kept);
    insert_meeting(library->db, moved);
  }
  for (const std::string& path : {meeting_.microphone_path, meeting_.system_audio_path, kept.microphone_path,
                                  kept.system_audio_path, moved.microphone_path, (project / "thesis.odt").string()}) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(write_file(path, "keep me"));
  }
  const auto json_note = [](const fs::path& folder, const std::vector<fs::path>& audio) {
    nlohmann::json listed = nlohmann::json::array();
    for (const fs::path& path : audio) listed.push_back(path.string());
    return nlohmann::json{{"meeting_id", "x"}, {"folder", folder.string()}, {"audio", listed}}.dump();
  };
  // A note for no meeting of the library naming a folder of the user's.
  ASSERT_TRUE(write_file(recordings / ".a0c1e2d3-no-meeting.deleting", json_note(project, {project / "thesis.odt"})));
  // An empty one, as a kill after the row's removal leaves it.
  ASSERT_TRUE(write_file(recordings / ".gone.deleting", ""));
  // The note of a real delete whose text names another meeting's files.
  ASSERT_TRUE(write_file(tmp_ / "meetings" / ".m1.deleting",
                         json_note(shared, {kept.microphone_path, kept.system_audio_path})));
  // Another user's note in the shared recording folder, for a meeting of this library.
  ASSERT_TRUE(write_file(recordings / ".m2.deleting", ""));
  ASSERT_EQ(::chown((recordings / ".m2.deleting").c_str(), 4242, 4242), 0);
  // Not files: a link to the user's file and a FIFO, both under a note's name.
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_symlink(project / "thesis.odt", tmp_ / "elsewhere" / ".m3.deleting");
  ASSERT_EQ(::mkfifo((recordings / ".fifo.deleting").c_str(), 0600), 0);
  // A note of this user's for m3 beside a folder that is not m3's.
  ASSERT_TRUE(write_file(tmp_ / "meetings" / ".m3.deleting", ""));
  ASSERT_TRUE(write_file(recordings / ".tmpAb12Cd", "another program's save"));

  testing::LogCapture log;
  auto library = this->library();
  const std::set<fs::path> parents = meeting_folder_parents(library->db, {tmp_ / "meetings", recordings});
  EXPECT_EQ(settle_interrupted_removals(library->db, parents), 3u) << "m1's followed, two empty ones dropped";

  EXPECT_FALSE(query_meeting(library->db, "m1"));
  EXPECT_FALSE(fs::exists(folder_)) << "m1 went with its own files";
  EXPECT_TRUE(query_meeting(library->db, "m2"));
  EXPECT_TRUE(query_meeting(library->db, "m3"));
  for (const std::string& path :
       {kept.microphone_path, kept.system_audio_path, moved.microphone_path, (project / "thesis.odt").string()})
    EXPECT_EQ(read_file(path), "keep me") << path;
  EXPECT_EQ(names_in(tmp_ / "meetings"), std::vector<std::string>{}) << "followed and dropped notes go";
  EXPECT_EQ(names_in(recordings), (std::vector<std::string>{".a0c1e2d3-no-meeting.deleting", ".fifo.deleting",
                                                            ".m2.deleting", ".tmpAb12Cd", "Team meeting", "project"}));
  EXPECT_TRUE(fs::is_symlink(tmp_ / "elsewhere" / ".m3.deleting"));
  for (const char* line : {"Ignoring", "Dropping", "Finished deleting meeting m1"})
    EXPECT_NE(log.text().find(line), std::string::npos) << line << "\n" << log.text();
}

// A delete refused where the file system refuses it: the meeting stays listed with its
// files, and nothing is left that would finish the delete later. Each fixture fails for
// root too (the permission cases lower root's override for this thread).
TEST_F(DeleteMeeting, AFolderThatRefusesTheDeleteKeepsTheMeeting) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"its parent read-only",
       [&] { fs::permissions(tmp_ / "meetings", fs::perms::owner_read | fs::perms::owner_exec); },
       "Could not delete meeting audio: Permission denied (os error 13)"},
      {"the folder read-only", [&] { fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec); },
       "Could not delete meeting audio: Permission denied (os error 13)"},
      {"the folder not searchable", [&] { fs::permissions(folder_, fs::perms::none); },
       "Could not delete meeting audio: Permission denied (os error 13)"},
  };
  ASSERT_TRUE(write_file(folder_ / "microphone.wav", "mic"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    {
      testing::WithoutPermissionOverride as_a_user;
      EXPECT_EQ(delete_meeting(*library(), "m1"), std::unexpected(c.error));
    }
    fs::permissions(tmp_ / "meetings", fs::perms::owner_all);
    fs::permissions(folder_, fs::perms::owner_all);
    EXPECT_TRUE(query_meeting(library()->db, "m1"));
    EXPECT_EQ(read_file(folder_ / "microphone.wav"), "mic");
    EXPECT_EQ(names_in(tmp_ / "meetings"), std::vector<std::string>{"m1"});
  }
}

// A folder that is not there holds nothing to delete, also when its parent is gone with
// it (a drive not mounted, a folder removed by hand): the meeting goes.
TEST_F(DeleteMeeting, AMeetingWhoseFolderIsGoneIsDeleted) {
  struct Case {
    const char* label;
    fs::path folder;
  };
  ASSERT_TRUE(write_file(tmp_ / "meetings" / "a file", "kept"));
  const Case cases[] = {
      {"the folder gone", tmp_ / "meetings" / "gone"},
      {"its parent gone: a drive not mounted", tmp_ / "media" / "usb-drive" / "Recordings" / "m1"},
      {"a path through a file", tmp_ / "meetings" / "a file" / "m1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto library = this->library();
      run_sql(library->db, "DELETE FROM meetings");
      Meeting meeting = sample_meeting("m1");
      meeting.microphone_path = (c.folder / "microphone.wav").string();
      meeting.system_audio_path = (c.folder / "system-audio.wav").string();
      insert_meeting(library->db, meeting);
    }
    EXPECT_EQ(delete_meeting(*library(), "m1"), Done());
    EXPECT_FALSE(query_meeting(library()->db, "m1"));
    EXPECT_EQ(names_in(tmp_ / "meetings"), (std::vector<std::string>{"a file", "m1"}));
    EXPECT_FALSE(fs::exists(tmp_ / "media"));
  }
}

// On a disk without a byte to spare the delete, the one action that frees space, goes
// through, with its note made first as on any disk.
TEST(DeleteOnAFullDisk, TheMeetingGoesWithItsFiles) {
  testing::TempDir tmp;
  testing::TmpfsDisk disk(tmp / "disk", 2 << 20);
  if (!disk.mounted()) {
    // Where no disk can be mounted, the step that needed space: the note takes none.
    const fs::path folder = tmp / "meetings" / "m1";
    fs::create_directories(folder);
    Meeting meeting = sample_meeting("m1");
    meeting.microphone_path = (folder / "microphone.wav").string();
    testing::FileSizeLimit no_byte(0);
    EXPECT_EQ(write_removal_note(pending_removal_of(meeting, folder)), true);
    std::error_code missing;
    EXPECT_EQ(fs::file_size(tmp / "meetings" / ".m1.deleting", missing), 0u);
    EXPECT_FALSE(missing) << missing.message();
    GTEST_SKIP() << disk.error();
  }
  auto state = testing::make_app_state(disk.path());
  ASSERT_TRUE(state);
  const fs::path folder = disk.path() / "meetings" / "m1";
  fs::create_directories(folder);
  Meeting meeting = sample_meeting("m1");
  meeting.transcript = "we agreed on the budget";
  meeting.microphone_path = (folder / "microphone.wav").string();
  meeting.system_audio_path = (folder / "system-audio.wav").string();
  for (const std::string& track : {meeting.microphone_path, meeting.system_audio_path})
    ASSERT_TRUE(write_file(track, std::string(256 * 1024, 't')));
  {
    auto library = state->library.lock();
    insert_meeting(library->db, meeting);
    write_meeting_text_files(library->db, "m1");
  }
  ASSERT_TRUE(disk.fill());
  ASSERT_FALSE(write_file(disk.path() / "probe", "x")) << "the disk has room left";

  auto library = state->library.lock();
  EXPECT_EQ(delete_meeting(*library, "m1"), Done());
  EXPECT_FALSE(query_meeting(library->db, "m1"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(names_in(disk.path() / "meetings"), std::vector<std::string>{});
}

// On a full disk the delete is what frees space: a library file that cannot grow by a
// page still deletes a meeting whole, however many meetings this session edited.
TEST_F(DeleteMeeting, ALibraryThatCannotGrowStillDeletesTheMeetingWhole) {
  // Ids of one length, the deleted meeting's last: its mark would go where the others'
  // filled the page.
  const std::string id = "f0000000-0000-4000-8000-000000000000";
  const fs::path folder = tmp_ / "meetings" / "Standup";
  Meeting meeting = sample_meeting(id);
  meeting.microphone_path = (folder / "microphone.wav").string();
  fs::create_directories(folder);
  ASSERT_TRUE(write_file(meeting.microphone_path, "mic"));
  auto library = this->library();
  insert_meeting(library->db, meeting);
  insert_segment(library->db, id, {0, 1, "Hello", std::nullopt});
  run_sql(library->db, "DELETE FROM stale_text_files");  // as the last start left it
  run_sql(library->db, "PRAGMA max_page_count = 1");    // clamped to the pages the file has
  // Meetings edited since, until the library has no room for one more of their marks.
  int edited = 0;
  while (edited < 10'000 && run_statement(library->db, "INSERT INTO stale_text_files (meeting_id) VALUES (?1)",
                                          fmt::format("a0000000-0000-4000-8000-{:012}", edited)))
    ++edited;
  ASSERT_LT(edited, 10'000) << "the library grew";

  EXPECT_EQ(delete_meeting(*library, id), Done());
  EXPECT_FALSE(query_meeting(library->db, id));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(LibraryEdits, StorageUsageCountsEachFolderOnceAndEveryRow) {
  ASSERT_TRUE(write_file(folder_ / "microphone.wav", std::string(1000, 'm')));
  ASSERT_TRUE(write_file(folder_ / "transcript.txt", std::string(24, 't')));
  fs::create_directories(folder_ / "sub");
  ASSERT_TRUE(write_file(folder_ / "sub" / "extra.bin", std::string(100, 'x')));
  fs::create_symlink(folder_ / "microphone.wav", folder_ / "link.wav");  // counts 0
  const fs::path other = tmp_ / "meetings" / "m3";
  fs::create_directories(other);
  ASSERT_TRUE(write_file(other / "meeting.wav", std::string(7, 'w')));
  {
    auto library = this->library();
    // m2 shares m1's folder; m3 has only a mixed track; m4 has no audio at all.
    Meeting shared = meeting_;
    shared.id = "m2";
    insert_meeting(library->db, shared);
    Meeting mixed_only = sample_meeting("m3");
    mixed_only.microphone_path = mixed_only.system_audio_path = "";
    mixed_only.mixed_audio_path = (other / "meeting.wav").string();
    insert_meeting(library->db, mixed_only);
    Meeting pruned = sample_meeting("m4");
    pruned.microphone_path = pruned.system_audio_path = "";
    insert_meeting(library->db, pruned);
  }
  EXPECT_EQ(meetings_storage_usage(state().library), (StorageUsage{.total_bytes = 1131, .meeting_count = 4}));
  EXPECT_EQ(to_compact_json(StorageUsage{.total_bytes = 1131, .meeting_count = 4}),
            R"({"total_bytes":1131,"meeting_count":4})");

  // A folder that cannot be read (a link loop) counts 0, and the log names it; every
  // other folder is still counted.
  {
    testing::LogCapture log;
    fs::create_directory_symlink(tmp_ / "loop", tmp_ / "loop");
    Meeting looped = sample_meeting("m5");
    looped.microphone_path = (tmp_ / "loop" / "microphone.wav").string();
    insert_meeting(library()->db, looped);
    EXPECT_EQ(meetings_storage_usage(state().library), (StorageUsage{.total_bytes = 1131, .meeting_count = 5}));
    EXPECT_EQ(log.count(fmt::format("Could not read the meeting folder {}: Too many levels of symbolic links",
                                    (tmp_ / "loop").string())),
              1u)
        << log.text();
  }

  library()->library_error = "Could not open the meeting library";
  EXPECT_EQ(meetings_storage_usage(state().library), std::unexpected("Could not open the meeting library"));
}

}  // namespace
}  // namespace tovalmie
