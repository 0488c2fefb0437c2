#include "meeting/library_edits.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "meeting/jobs.h"
#include "meeting/meeting_removal.h"
#include "meeting/text_files.h"
#include "support/app_state.h"
#include "support/file_limits.h"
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

class DeleteMeeting : public LibraryEdits {};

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

// What a kill leaves at each step of a delete, settled as the next start settles it:
// the meeting whole, or nothing of it.
TEST_F(DeleteMeeting, AKillAtAnyStepLeavesTheWholeMeetingOrNoneOfIt) {
  const fs::path renamed = removal_folder_path(folder_);
  EXPECT_EQ(renamed, tmp_ / "meetings" / ".m1.deleting");
  EXPECT_EQ(folder_before_removal(renamed), folder_);
  EXPECT_EQ(folder_before_removal(tmp_ / "meetings" / "m1"), std::nullopt);
  const auto fill = [&](const fs::path& folder) {
    fs::create_directories(folder);
    for (const char* name : {"microphone.wav", "system-audio.wav", "meeting.wav", "transcript.txt", "original.m4a"})
      ASSERT_TRUE(write_file(folder / name, name));
  };

  // Killed after the rename, before the row went: the meeting comes back whole.
  fs::remove_all(folder_);
  fill(renamed);
  EXPECT_EQ(settle_interrupted_removals(library()->db, {tmp_ / "meetings"}), 1u);
  EXPECT_FALSE(fs::exists(renamed));
  EXPECT_EQ(read_file(folder_ / "microphone.wav"), "microphone.wav");
  EXPECT_TRUE(query_meeting(library()->db, "m1"));

  // Killed after the row went: the files go, and a folder holding the user's own file
  // takes its name back with that file alone.
  run_sql(library()->db, "DELETE FROM meetings");
  fs::rename(folder_, renamed);
  ASSERT_TRUE(write_file(renamed / "my-slides.pdf", "kept"));
  fill(tmp_ / "meetings" / ".other.deleting");
  EXPECT_EQ(settle_interrupted_removals(library()->db, {tmp_ / "meetings"}), 2u);
  EXPECT_FALSE(fs::exists(renamed));
  EXPECT_FALSE(fs::exists(tmp_ / "meetings" / ".other.deleting"));
  EXPECT_EQ(read_file(folder_ / "my-slides.pdf"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator{}), 1);
}

// A folder that cannot be moved aside stops the delete before anything changed.
TEST_F(DeleteMeeting, AFolderThatCannotBeMovedAsideKeepsTheWholeMeeting) {
  ASSERT_TRUE(write_file(folder_ / "microphone.wav", "mic"));
  fs::permissions(tmp_ / "meetings", fs::perms::owner_read | fs::perms::owner_exec);
  {
    testing::WithoutPermissionOverride as_a_user;
    EXPECT_EQ(delete_meeting(*library(), "m1"),
              std::unexpected("Could not delete meeting audio: Permission denied (os error 13)"));
  }
  fs::permissions(tmp_ / "meetings", fs::perms::owner_all);
  EXPECT_TRUE(query_meeting(library()->db, "m1"));
  EXPECT_EQ(read_file(folder_ / "microphone.wav"), "mic");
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

  // A meetings folder that cannot be read is an error, never a total that leaves its
  // meetings out.
  fs::permissions(tmp_ / "meetings", fs::perms::none);
  {
    testing::WithoutPermissionOverride as_a_user;
    EXPECT_EQ(meetings_storage_usage(state().library),
              std::unexpected(fmt::format("Could not read the meeting folder {}: Permission denied (os error 13)",
                                          folder_.string())));
  }
  fs::permissions(tmp_ / "meetings", fs::perms::owner_all);

  library()->library_error = "Could not open the meeting library";
  EXPECT_EQ(meetings_storage_usage(state().library), std::unexpected("Could not open the meeting library"));
}

}  // namespace
}  // namespace tovalmie
