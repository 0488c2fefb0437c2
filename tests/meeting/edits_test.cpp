/*
 * Checks the edits made to a stored meeting: renaming a speaker, changing one segment's text or
 * speaker, and setting the meeting's preferences. The fixture writes meeting "m1" and the segments
 * of kSeed straight into the library database before each test. The table cases run one edit and
 * compare both the returned and the stored segments with the seed after an expected change. The
 * other tests cover the rebuilt transcript and its file, rollback when the database refuses a
 * write, and the preference columns.
 */
#include "meeting/edits.h"

#include <gtest/gtest.h>

#include <functional>

#include "meeting/text_files.h"
#include "support/app_state.h"
#include "support/meeting_rows.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::AppStateTest;
using testing::insert_meeting;
using testing::insert_segment;
using testing::run_sql;
using testing::sample_meeting;

using Segments = std::vector<TranscriptSegment>;
using EditResult = std::expected<Segments, std::string>;

std::optional<std::string> name(const char* text) { return std::string(text); }

const Segments kSeed = {
    {0, 1, "Hi", name("Alice")},       {2, 3, "Hello", name("bob")},  {4, 5, "Mic", name("You")},
    {6, 7, "Dup", std::nullopt},       {6, 7, "Dup", std::nullopt},   {8, 9, "Trailing ", name("Alice")},
    {10, 11, "Salut", name("\u00e9lise")},
};

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// With neither an error nor a change, the edit must succeed and leave the segments as they were,
// as when a speaker is renamed to the same name with blanks around it.
struct EditCase {
  std::string label;
  std::function<EditResult(AppState&)> edit;
  std::optional<std::string> error;                 // none: the edit succeeds
  std::function<void(Segments&)> change = nullptr;  // applied to the seed: the segments afterwards
};

EditResult rename(AppState& state, std::string_view from, std::string_view to, bool merge = false) {
  return rename_speaker_in_meeting(state, "m1", from, to, merge);
}

// Leaving out the speaker keeps the stored one, whereas a blank string clears it.
EditResult edit(AppState& state, double start, std::string_view old_text, std::string_view new_text,
                std::optional<std::string> speaker = std::nullopt) {
  return update_segment_text(state, "m1", start, old_text, new_text, speaker);
}

// Rows are positions in the list, not start times: row 5 is the segment that starts at 8 seconds.
void set_speaker(Segments& s, std::initializer_list<int> rows, std::optional<std::string> speaker) {
  for (int row : rows) s[row].speaker = speaker;
}

class EditsTest : public AppStateTest {
 protected:
  // The base class has to set up first, because seed needs the library that library() points to.
  void SetUp() override {
    AppStateTest::SetUp();
    seed(*library());
  }
  void seed(LibraryState& library) {
    Meeting meeting = sample_meeting("m1");
    // This is the seed texts joined by single blanks, the form a rebuild gives. "Trailing " brings
    // its own blank, hence the two before "Salut".
    meeting.transcript = "Hi Hello Mic Dup Dup Trailing  Salut";
    // The preferences start out filled in, so a test can tell a value that was kept from one that
    // was cleared or overwritten.
    meeting.transcription_model = "parakeet-tdt-0.6b-v3";
    meeting.template_id = "standup";
    meeting.language = "de";
    meeting.auto_summary = true;
    insert_meeting(library.db, meeting);
    for (const TranscriptSegment& segment : kSeed) insert_segment(library.db, "m1", segment);
  }
  // Reads the rows back from the database, so an edit cannot pass by returning the right list
  // without storing it.
  Segments stored_segments() { return query_transcript_segments(library()->db, "m1").value(); }
};

TEST_F(EditsTest, SpeakerAndSegmentEditsFromOneTable) {
  const std::vector<EditCase> cases = {
      {"merge off refuses a name used in another case",
       [](AppState& s) { return rename(s, "Alice", "Bob"); }, "That name is already used by another speaker"},
      {"merge on joins both speakers under the name as given",
       [](AppState& s) { return rename(s, "Alice", "Bob", true); }, std::nullopt,
       [](Segments& s) { set_speaker(s, {0, 1, 5}, name("Bob")); }},
      {"current name in another ASCII case still matches",
       [](AppState& s) { return rename(s, " ALICE ", "Carol"); }, std::nullopt,
       [](Segments& s) { set_speaker(s, {0, 5}, name("Carol")); }},
      {"a change of case only", [](AppState& s) { return rename(s, "bob", "Bob"); }, std::nullopt,
       [](Segments& s) { set_speaker(s, {1}, name("Bob")); }},
      {"accented letters differ in case: no clash",
       [](AppState& s) { return rename(s, "Alice", "\u00c9lise"); }, std::nullopt,
       [](Segments& s) { set_speaker(s, {0, 5}, name("\u00c9lise")); }},
      {"own name with blanks changes nothing", [](AppState& s) { return rename(s, "Alice", "  Alice\t"); },
       std::nullopt},
      {"new name you in capitals", [](AppState& s) { return rename(s, "Alice", "YOU"); },
       "You is reserved for the microphone speaker"},
      {"the microphone speaker", [](AppState& s) { return rename(s, "You", "Me"); },
       "The microphone speaker is always labeled You"},
      {"blank current name", [](AppState& s) { return rename(s, "  ", "Bob"); }, "Speaker names cannot be empty"},
      {"blank new name", [](AppState& s) { return rename(s, "Alice", "\n"); }, "Speaker names cannot be empty"},
      {"80 characters accepted", [](AppState& s) { return rename(s, "Alice", repeat("\u00e9", 80)); },
       std::nullopt, [](Segments& s) { set_speaker(s, {0, 5}, repeat("\u00e9", 80)); }},
      {"81 characters refused", [](AppState& s) { return rename(s, "Alice", repeat("a", 81)); },
       "Speaker names must be 80 characters or fewer"},
      {"unknown speaker", [](AppState& s) { return rename(s, "Zed", "Yan"); }, "Speaker not found in this meeting"},

      {"blank new text", [](AppState& s) { return edit(s, 0, "Hi", " \n "); }, "A transcript segment cannot be empty"},
      {"text stored trimmed, speaker kept", [](AppState& s) { return edit(s, 0, "Hi", "  Hi there  "); },
       std::nullopt, [](Segments& s) { s[0].text = "Hi there"; }},
      {"a blank speaker clears it", [](AppState& s) { return edit(s, 0, "Hi", "Hi", "   "); }, std::nullopt,
       [](Segments& s) { s[0].speaker.reset(); }},
      {"a speaker of 100 characters", [](AppState& s) { return edit(s, 2, "Hello", "Hello", repeat("b", 100)); },
       std::nullopt, [](Segments& s) { s[1].speaker = repeat("b", 100); }},
      {"a speaker of 101 characters", [](AppState& s) { return edit(s, 2, "Hello", "Hello", repeat("b", 101)); },
       "Speaker names must be one line and at most 100 characters"},
      {"a speaker of two lines", [](AppState& s) { return edit(s, 2, "Hello", "Hello", "Bo\nb"); },
       "Speaker names must be one line and at most 100 characters"},
      {"a speaker with a C1 control", [](AppState& s) { return edit(s, 2, "Hello", "Hello", "Bo\u0085b"); },
       "Speaker names must be one line and at most 100 characters"},
      {"old text must match untrimmed", [](AppState& s) { return edit(s, 8, "Trailing", "New"); },
       "That transcript segment changed before it could be saved"},
      {"old text with its trailing blank", [](AppState& s) { return edit(s, 8, "Trailing ", " New "); },
       std::nullopt, [](Segments& s) { s[5].text = "New"; }},
      {"start must match exactly", [](AppState& s) { return edit(s, 0.0001, "Hi", "New"); },
       "That transcript segment changed before it could be saved"},
      {"two identical segments", [](AppState& s) { return edit(s, 6, "Dup", "One"); },
       "That transcript segment changed before it could be saved"},
  };

  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case on a fresh meeting.
    run_sql(library()->db, "DELETE FROM meetings");
    // Seeding inserts the meeting and its segments again, so the delete has to take the old
    // segments along; leftovers would break the comparison below.
    seed(*library());
    Segments expected = kSeed;
    // Refused cases have no change, so the stored rows must still equal the seed, which shows that
    // a refusal wrote nothing.
    if (c.change) c.change(expected);

    const EditResult result = c.edit(state());
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, expected);
    }
    EXPECT_EQ(stored_segments(), expected);
    // Whether the edit succeeded or was refused, it must not leave a transaction open, or the next
    // one could not begin.
    EXPECT_TRUE(library()->db.is_autocommit());
  }
}

TEST_F(EditsTest, SegmentEditRebuildsTheTranscriptAndRewritesTheFiles) {
  const fs::path folder = tmp_.path() / "meeting";
  fs::create_directory(folder);
  // The transcript file is expected beside the recording, so the meeting needs a path in this
  // folder. The WAV file itself is never created.
  run_sql(library()->db, "UPDATE meetings SET microphone_path = ?1 WHERE id = 'm1'",
          (folder / "microphone.wav").string());
  ASSERT_TRUE(edit(state(), 2, "Hello", "Hello again"));
  EXPECT_EQ(query_meeting(library()->db, "m1")->transcript, "Hi Hello again Mic Dup Dup Trailing  Salut");
  auto written = read_file(folder / kTranscriptFileName);
  ASSERT_TRUE(written);
  // The start of 2 seconds is written as 00:02, followed by the speaker and the new text.
  EXPECT_NE(written->find("[00:02] bob: Hello again\n"), std::string::npos) << *written;

  // "BOB" finds the stored "bob", and the rewritten line must show the new name together with the
  // earlier text edit.
  ASSERT_TRUE(rename(state(), "BOB", "Robert"));
  EXPECT_NE(read_file(folder / kTranscriptFileName)->find("[00:02] Robert: Hello again\n"), std::string::npos);
}

TEST_F(EditsTest, DatabaseFailuresRollBack) {
  // The trigger fires only when the transcript column is updated, so the segment's own update can
  // go through before the rebuild fails. RAISE(ABORT) undoes just the failing statement and leaves
  // the transaction open, so the edit has to roll back the rest itself.
  run_sql(library()->db,
          "CREATE TRIGGER refuse_transcript BEFORE UPDATE OF transcript ON meetings "
          "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  auto edited = edit(state(), 0, "Hi", "Changed");
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), "Failed to rebuild transcript: disk is full");

  // The first trigger is still in place, so the message matters: it shows that the rename failed
  // at the speaker update and not at the rebuild.
  run_sql(library()->db,
          "CREATE TRIGGER refuse_speaker BEFORE UPDATE OF speaker ON transcript_segments "
          "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  auto renamed = rename(state(), "Alice", "Carol");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), "Failed to rename speaker: disk is full");

  // One comparison covers both failures, since neither may leave a trace in the segments.
  EXPECT_EQ(stored_segments(), kSeed);
  EXPECT_TRUE(library()->db.is_autocommit());
}

TEST_F(EditsTest, PreferencesStoreAllFourColumnsAfterTheModelCheck) {
  auto refused = set_meeting_preferences(state(), "m1", std::string("project"), std::string("whisper-large"),
                                         std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Parakeet is the transcription engine used by Tovalmie");
  // The refused call also carried a new template. Finding "standup" still stored shows that the
  // model is checked before anything is written.
  Meeting before = query_meeting(library()->db, "m1").value();
  EXPECT_EQ(before.template_id, "standup");
  EXPECT_TRUE(before.auto_summary);

  auto quality = set_meeting_preferences(state(), "m1", std::string("custom-id"),
                                         std::string("parakeet-tdt-0.6b-v3-quality"), std::string("fr"), true);
  ASSERT_TRUE(quality) << quality.error();
  EXPECT_EQ(quality->template_id, "custom-id");
  EXPECT_EQ(quality->transcription_model, "parakeet-tdt-0.6b-v3-quality");
  EXPECT_EQ(quality->language, "fr");
  EXPECT_FALSE(quality->auto_summary);

  // No value means clear the column, not keep it, so a caller must pass all the preferences each
  // time. A missing model also passes the model check.
  auto cleared = set_meeting_preferences(state(), "m1", std::nullopt, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->template_id, std::nullopt);
  EXPECT_EQ(cleared->transcription_model, std::nullopt);
  EXPECT_EQ(cleared->language, std::nullopt);
  // The returned meeting must match a fresh read of the row, not just echo the arguments.
  EXPECT_EQ(*cleared, query_meeting(library()->db, "m1").value());

  // An UPDATE that matches no row is no error in SQL, so an unknown id has to be noticed
  // separately.
  auto missing = set_meeting_preferences(state(), "nobody", std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Meeting not found");
}

}  // namespace
}  // namespace tovalmie
