/*
 * Checks the texts kept in a meeting's folder, transcript.txt and notes.md. The formatting helpers
 * are tried first on values in memory, then the writer runs against a database and a folder. The
 * writer gets only a meeting id and reads the rest from the rows, so meeting and segments must be
 * stored before it runs. The last tests cover stale_text_files: a stored change to what the files
 * show marks its meeting there, and a rewrite clears the mark only once the files are written or
 * the meeting is gone.
 */
#include "meeting/text_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/log_capture.h"
#include "support/meeting_rows.h"
#include "support/scoped_env.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::insert_meeting;
using testing::insert_segment;
using testing::LibraryTest;
using testing::LogCapture;
using testing::sample_meeting;
using testing::ScopedEnv;

TEST(MinuteStamp, RoundsHalvesAwayAndNeverFoldsHours) {
  // 61.5 rounds to 62 seconds and gives 01:02. 3725.4 rounds to 3725, which is 62 × 60 + 5 and
  // gives 62:05, with no hour field. Negative values and NaN give 00:00.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "00:00"},     {0.49, "00:00"},    {0.5, "00:01"},          {59.5, "01:00"},
      {61.5, "01:02"},    {-3.0, "00:00"},    {-0.5, "00:00"},         {3725.4, "62:05"},
      {6000.0, "100:00"}, {std::nan(""), "00:00"}, {-INFINITY, "00:00"},
  };
  for (const auto& [seconds, stamp] : cases) EXPECT_EQ(format_minute_stamp(seconds), stamp) << seconds;
  // Converting a double beyond the integer's range is undefined in C++, so such values have to be
  // caught and set to the maximum.
  EXPECT_EQ(rounded_seconds(1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(rounded_seconds(INFINITY), std::numeric_limits<std::uint64_t>::max());
}

TEST(RecordedAt, LocalMinuteOrTheStoredText) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  // Berlin is one hour ahead of UTC in winter and two in summer, hence 10:30 here and 10:00 from
  // 08:00 below. The 59 seconds are dropped, not rounded up.
  EXPECT_EQ(format_recorded_at("2025-03-04T09:30:59Z"), "2025-03-04 10:30");
  EXPECT_EQ(format_recorded_at("2025-07-01 08:00:00+00:00"), "2025-07-01 10:00");
  // Text that cannot be parsed is returned as it stands.
  EXPECT_EQ(format_recorded_at("last Tuesday"), "last Tuesday");
  EXPECT_EQ(format_recorded_at(""), "");
}

TEST(NoteSections, SummaryFallsBackAndCustomNotesAreOrderedByKey) {
  Meeting meeting;
  meeting.summary = "Extracted.";
  EXPECT_EQ(summary_note(meeting), "Extracted.");
  // A blank note counts as none, so the extracted summary still shows.
  meeting.local_notes["summary_prompt"] = " \n ";
  EXPECT_EQ(summary_note(meeting), "Extracted.");
  meeting.local_notes["summary_prompt"] = "  Mine  ";
  // The user's summary is returned with its blanks, unlike the custom notes below, which are
  // trimmed.
  EXPECT_EQ(summary_note(meeting), "  Mine  ");

  // Keys sort by byte: B, a, ab, b. The blank c is left out and uses up no number. The title and
  // the action items are not custom notes, and custom_prompt always comes last under the heading
  // Notes.
  meeting.local_notes = {{"b", " B "},           {"custom_prompt", "Free"}, {"a", "A"},
                         {"ab", "AB"},           {"c", "  "},              {"meeting_title", "T"},
                         {"action_items_prompt", "X"}, {"B", "upper"}};
  const std::vector<NoteSection> expected = {
      {"Custom note 1", "upper"}, {"Custom note 2", "A"}, {"Custom note 3", "AB"},
      {"Custom note 4", "B"},     {"Notes", "Free"},
  };
  EXPECT_EQ(custom_notes(meeting), expected);
}

TEST(ActionItemsNote, UserNoteElseAcceptedItemsElseTheFixedText) {
  Meeting meeting;
  // The second item is rejected although it contains the label, and the fourth because nothing
  // follows the label. Accepted items keep their full text, label included, and case does not
  // matter.
  meeting.action_items = {"Action item: send the slides.", "The action item: none here.",
                          "Decisions: action item: book the room.", "Action item:", "ACTION ITEM: Review the budget."};
  const std::string from_items =
      "- [ ] Action item: send the slides.\n- [ ] Decisions: action item: book the room.\n"
      "- [ ] ACTION ITEM: Review the budget.";
  EXPECT_EQ(action_items_note(meeting), from_items);
  meeting.local_notes["action_items_prompt"] = " \n\t";
  EXPECT_EQ(action_items_note(meeting), from_items);
  meeting.local_notes["action_items_prompt"] = "\n- [ ] Mine \n";
  // A user note replaces the extracted items completely and is trimmed.
  EXPECT_EQ(action_items_note(meeting), "- [ ] Mine");

  meeting.local_notes.clear();
  // Items that are all rejected give the same fixed text as an empty list.
  meeting.action_items = {"The action item: none here.", "Plain sentence."};
  EXPECT_EQ(action_items_note(meeting), "No action items detected.");
  meeting.action_items.clear();
  EXPECT_EQ(action_items_note(meeting), "No action items detected.");
}

TEST(ExportTranscriptText, ParagraphsOnlyWhenSomeSegmentHasASpeaker) {
  const TranscriptSegment plain{0, 1, " Hello ", std::nullopt};
  const TranscriptSegment alice{1, 2, " Hi there ", std::string("Alice")};
  const TranscriptSegment blank{2, 3, "  ", std::string("Bob")};
  const TranscriptSegment unnamed{3, 4, "ok", std::string("")};
  struct Case {
    std::string label;
    std::string transcript;
    std::vector<TranscriptSegment> segments;
    std::string expected;
  };
  // One segment with a speaker switches the whole text to paragraphs. A segment without a speaker
  // then gets no label, while an empty speaker name still counts as one and gives ": ok". Blank
  // segments are dropped, and if none is left the result is empty, not the text for a missing
  // transcript.
  const std::vector<Case> cases = {
      {"no speakers keeps the transcript", " Stored text ", {plain, plain}, " Stored text "},
      {"no segments and no transcript", "", {}, "No transcript available."},
      {"speakers give paragraphs", "ignored", {plain, alice, blank, unnamed}, "Hello\n\nAlice: Hi there\n\n: ok"},
      {"speakers but every segment blank", "ignored", {blank}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(export_transcript_text(c.transcript, c.segments), c.expected);
  }
}

// A stored meeting whose audio lies in `folder_`.
class TextFilesTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The folder's name cannot be worked out from the id m1, so the writer has to find it through
    // the stored row.
    folder_ = tmp_.path() / "meetings" / "2025-03-04 1030 Weekly sync";
    fs::create_directories(folder_);
    meeting_ = sample_meeting("m1", "2025-03-04T09:30:00Z");
    meeting_.microphone_path = (folder_ / "microphone.wav").string();
    meeting_.system_audio_path = (folder_ / "system-audio.wav").string();
    // Each test that wants a transcript sets its own text.
    meeting_.transcript = "";
  }

  // Tests with segments call the two steps themselves, because the segments have to be inserted in
  // between.
  void store_and_write() {
    insert_meeting(db(), meeting_);
    write_meeting_text_files(db(), meeting_.id);
  }
  std::optional<std::string> file(std::string_view name) {
    auto read = read_file(folder_ / name);
    // A file that does not exist therefore reads as nullopt, which tests use to show that nothing
    // was written.
    if (!read) return std::nullopt;
    return *read;
  }

  // Held as a member so that the zone stays set for the whole test; 09:30 UTC then shows as 10:30.
  ScopedEnv tz_{"TZ", "Europe/Berlin"};
  fs::path folder_;
  Meeting meeting_;
};

TEST_F(TextFilesTest, GoldenTranscriptAndNotes) {
  meeting_.duration_seconds = 3725.4;
  meeting_.transcript = "The stored text differs from the segments.";
  // Highlights are written in their stored order, not sorted by time, so 01:02 comes before 00:03.
  meeting_.highlights = {61.5, 3.0};
  meeting_.summary = "We agreed to ship.";
  meeting_.action_items = {"Action item: not shown in notes.md."};
  // The blank summary_prompt falls back to the stored summary, and the action items note wins over
  // the extracted item. Notes a and b get the numbers 1 and 2, c is blank, and meeting_title has
  // no section.
  meeting_.local_notes = {{"summary_prompt", "  "},     {"action_items_prompt", "\n- [ ] Send slides\n"},
                          {"meeting_title", "Hidden"}, {"b", "Second note"},
                          {"custom_prompt", " Free text "}, {"a", " First note "},
                          {"c", "  "}};
  insert_meeting(db(), meeting_);
  // The segments go in out of order, and the file must list them by start time. The start of -3
  // shows as 00:00, Alice's blank segment is left out, and the empty speaker name leaves a bare
  // colon. The stored transcript is not used once there are segments.
  insert_segment(db(), "m1", {3725.4, 3730, "Bye", std::string("")});
  insert_segment(db(), "m1", {-3, 0, "  Welcome all ", std::string("You")});
  insert_segment(db(), "m1", {70, 71, "   ", std::string("Alice")});
  insert_segment(db(), "m1", {61.5, 65, "Numbers are up.", std::nullopt});
  write_meeting_text_files(db(), "m1");

  EXPECT_EQ(file("transcript.txt"),
            "Weekly sync\n"
            "Recorded: 2025-03-04 10:30\n"
            "Duration: 62:05\n"
            "\n"
            "[00:00] You: Welcome all\n"
            "[01:02] Numbers are up.\n"
            "[62:05] : Bye\n");
  EXPECT_EQ(file("notes.md"),
            "# Weekly sync\n"
            "\n"
            "Recorded 2025-03-04 10:30 \u00B7 Duration 62:05\n"
            "\n## Highlights\n\n"
            "- [01:02]\n"
            "- [00:03]\n"
            "\n## Summary\n\n"
            "We agreed to ship.\n"
            "\n## Action items\n\n"
            "- [ ] Send slides\n"
            "\n## Custom note 1\n\nFirst note\n"
            "\n## Custom note 2\n\nSecond note\n"
            "\n## Notes\n\nFree text\n");
}

TEST_F(TextFilesTest, TranscriptWithoutSegmentsAndAnUnparsableStart) {
  meeting_.started_at = "someday";
  meeting_.duration_seconds = 61.5;
  meeting_.transcript = "  Hello world \n";
  store_and_write();
  EXPECT_EQ(file("transcript.txt"), "Weekly sync\nRecorded: someday\nDuration: 01:02\n\nHello world\n");
  // A transcript alone gives no reason to write notes.md.
  EXPECT_EQ(file("notes.md"), std::nullopt);
}

TEST_F(TextFilesTest, NothingToWriteLeavesOlderFilesAlone) {
  ASSERT_TRUE(write_file(folder_ / "transcript.txt", "older transcript"));
  ASSERT_TRUE(write_file(folder_ / "notes.md", "older notes"));
  // Whitespace counts as no content, and a meeting_title alone does not call for notes.md. Files
  // already there are then neither emptied nor deleted.
  meeting_.transcript = " \n ";
  meeting_.local_notes = {{"action_items_prompt", "  "}, {"meeting_title", "T"}};
  store_and_write();
  EXPECT_EQ(file("transcript.txt"), "older transcript");
  EXPECT_EQ(file("notes.md"), "older notes");
}

TEST_F(TextFilesTest, HighlightsAloneGiveHeaderAndHighlights) {
  // 125.0 gives 02:05 and 5.2 gives 00:05. Sections without content are left out, so the fixed
  // text for missing action items does not appear in the file.
  meeting_.highlights = {125.0, 5.2};
  store_and_write();
  EXPECT_EQ(file("notes.md"),
            "# Weekly sync\n\nRecorded 2025-03-04 10:30 \u00B7 Duration 01:02\n\n## Highlights\n\n- [02:05]\n- [00:05]\n");
  EXPECT_EQ(file("transcript.txt"), std::nullopt);
}

TEST_F(TextFilesTest, MissingFolderOrMeetingWritesAndLogsNothing) {
  LogCapture log;
  meeting_.transcript = "Text";
  meeting_.summary = "Summary";
  // The folder is still empty here, so remove() can take it. The writer must not create it again.
  fs::remove(folder_);
  store_and_write();
  write_meeting_text_files(db(), "unknown");
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(log.text(), "");
}

TEST_F(TextFilesTest, AFailedWriteIsLoggedAndTheOtherFileStillWritten) {
  // A directory under the file's name makes the write fail, while the folder itself stays writable
  // for notes.md.
  fs::create_directory(folder_ / "transcript.txt");
  meeting_.transcript = "Text";
  meeting_.summary = "Summary";
  LogCapture log;
  store_and_write();
  EXPECT_NE(log.text().find("[WARN][tovalmie::meeting] Failed to write transcript.txt for meeting m1: "
                            "Is a directory (os error 21)"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(file("notes.md"),
            "# Weekly sync\n\nRecorded 2025-03-04 10:30 \u00B7 Duration 01:02\n\n## Summary\n\nSummary\n");
}

// What a change stored without its files being written afterwards (a kill between the
// two) leaves: the meeting is marked in the change's own transaction, and only when
// the change touches what the files show.
struct MarkCase {
  std::string name;
  // The statements run one after another on the same connection, so a case can open a transaction
  // and roll it back.
  std::vector<std::string> sql;
  bool marks;
};

TEST_F(TextFilesTest, AStoredChangeMarksItsMeetingWithinItsOwnTransaction) {
  meeting_.transcript = "Hello";
  store_and_write();
  insert_segment(db(), "m1", {0, 1, "Hello", std::nullopt});
  // The cases build on one another and their order matters: the removed segment is the one
  // inserted just before, and the meeting can be deleted only at the end. The rolled-back title
  // leaves no mark, because the mark is undone together with the change.
  const std::vector<MarkCase> cases = {
      {"a new title", {"UPDATE meetings SET title = 'Budget' WHERE id = 'm1'"}, true},
      {"a highlight", {"UPDATE meetings SET highlights = '[3.0]' WHERE id = 'm1'"}, true},
      {"a note", {"UPDATE meetings SET local_notes = '{\"custom_prompt\":\"x\"}' WHERE id = 'm1'"}, true},
      {"a summary", {"UPDATE meetings SET summary = 'S' WHERE id = 'm1'"}, true},
      {"the transcript", {"UPDATE meetings SET transcript = 'T' WHERE id = 'm1'"}, true},
      {"the duration", {"UPDATE meetings SET duration_seconds = 9 WHERE id = 'm1'"}, true},
      {"a segment's text", {"UPDATE transcript_segments SET text = 'Hi' WHERE meeting_id = 'm1'"}, true},
      {"a new segment",
       {"INSERT INTO transcript_segments (meeting_id, start_seconds, end_seconds, text) VALUES ('m1', 2, 3, 'x')"},
       true},
      {"a removed segment", {"DELETE FROM transcript_segments WHERE meeting_id = 'm1' AND start_seconds = 2"}, true},
      {"the status only", {"UPDATE meetings SET status = 'recorded' WHERE id = 'm1'"}, false},
      {"the audio paths only", {"UPDATE meetings SET mixed_audio_path = '/x/meeting.wav' WHERE id = 'm1'"}, false},
      {"a new title rolled back", {"BEGIN", "UPDATE meetings SET title = 'Gone' WHERE id = 'm1'", "ROLLBACK"}, false},
      // Its segments cascade away with it: nothing is left to write.
      {"the meeting deleted", {"DELETE FROM meetings WHERE id = 'm1'"}, false},
  };
  for (const MarkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Marks from the setup or the previous case would otherwise hide whether this case sets one.
    testing::run_sql(db(), "DELETE FROM stale_text_files");
    for (const std::string& sql : c.sql) testing::run_sql(db(), sql);
    EXPECT_EQ(meetings_with_stale_text_files(db()), c.marks ? std::vector<std::string>{"m1"} : std::vector<std::string>{});
  }
}

TEST_F(TextFilesTest, AMarkedMeetingGetsItsFilesRewrittenAndLosesItsMark) {
  meeting_.transcript = "Hello";
  store_and_write();
  insert_segment(db(), "m1", {0, 1, "Hello", std::nullopt});
  write_meeting_text_files(db(), "m1");
  // Stored, then cut off before the files: the old title and no notes.md.
  testing::run_sql(db(), "UPDATE meetings SET title = 'Budget', highlights = '[3.0]' WHERE id = 'm1'");
  testing::run_sql(db(), "UPDATE transcript_segments SET text = 'Edited' WHERE meeting_id = 'm1'");
  // The changes so far reached only the database, so the file still shows the old title.
  ASSERT_TRUE(file("transcript.txt")->starts_with("Weekly sync\n"));

  // Being recorded or processed: its own end writes the files; the mark waits.
  for (const char* status : {"recording", "processing"}) {
    testing::run_sql(db(), "UPDATE meetings SET status = ?1 WHERE id = 'm1'", status);
    rewrite_stale_text_files(db(), "m1");
    EXPECT_TRUE(file("transcript.txt")->starts_with("Weekly sync\n")) << status;
    // Skipping the rewrite must not clear the mark, or the stale files would never be found again.
    EXPECT_EQ(meetings_with_stale_text_files(db()), std::vector<std::string>{"m1"}) << status;
  }
  testing::run_sql(db(), "UPDATE meetings SET status = 'ready' WHERE id = 'm1'");

  // A file that cannot be written keeps the mark for the next start.
  fs::create_directory(folder_ / "notes.md");
  LogCapture log;
  rewrite_stale_text_files(db(), "m1");
  // transcript.txt is up to date although notes.md could not be written; one failure does not hold
  // back the other file.
  EXPECT_EQ(file("transcript.txt"), "Budget\nRecorded: 2025-03-04 10:30\nDuration: 01:02\n\n[00:00] Edited\n");
  // The mark goes only when both files are written, so a single failure keeps it.
  EXPECT_EQ(meetings_with_stale_text_files(db()), std::vector<std::string>{"m1"});

  fs::remove(folder_ / "notes.md");
  // With the directory out of the way, the same call writes notes.md and clears the mark.
  rewrite_stale_text_files(db(), "m1");
  EXPECT_EQ(file("notes.md"),
            "# Budget\n\nRecorded 2025-03-04 10:30 \u00B7 Duration 01:02\n\n## Highlights\n\n- [00:03]\n");
  EXPECT_EQ(meetings_with_stale_text_files(db()), std::vector<std::string>{});

  // A meeting deleted since its mark: the mark goes, nothing is written.
  testing::run_sql(db(), "UPDATE meetings SET title = 'Gone' WHERE id = 'm1'");
  testing::run_sql(db(), "DELETE FROM meetings WHERE id = 'm1'");
  // Deleting a meeting sets no mark, but it does not remove an existing one either. The mark from
  // the title change outlives its meeting until the rewrite clears it.
  EXPECT_EQ(meetings_with_stale_text_files(db()), std::vector<std::string>{"m1"});
  rewrite_stale_text_files(db(), "m1");
  EXPECT_EQ(meetings_with_stale_text_files(db()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovalmie
