/*
 * Tests how stored meetings and transcript segments are read back, including rows whose columns
 * hold the wrong type. Tests insert valid rows through the support helpers, and several then use
 * store to damage one column before calling the readers. The rules differ by column: JSON columns
 * fall back to empty, a strict column drops its row from the result, and a bad segment text makes
 * a transcript rebuild fail. Further tests cover ordering, error texts, the rows picked for
 * startup repair, and the making of default titles.
 */
#include "meeting/records.h"

#include <gtest/gtest.h>

#include <variant>

#include <fmt/format.h>

#include "support/log_capture.h"
#include "support/meeting_rows.h"
#include "support/scoped_env.h"

namespace tovalmie {
namespace {

using testing::insert_meeting;
using testing::insert_segment;
using testing::LibraryTest;
using testing::run_sql;
using testing::sample_meeting;

// A stored value of any SQLite type, for writing damaged columns.
using Stored = std::variant<std::string, std::int64_t, double, std::vector<std::uint8_t>>;

// Overwrites one column in the rows matched by the condition, keeping the SQLite type of the
// value. Table, column and condition are pasted into the statement, so text inside the condition
// needs its own SQL quotes. The bytes of a vector are not used: any vector is written as the
// literal x'61'.
void store(Connection& db, std::string_view table, std::string_view column, std::string_view where,
           const Stored& value) {
  const std::string sql = fmt::format("UPDATE {} SET {} = {} WHERE {}", table, column,
                                      std::holds_alternative<std::vector<std::uint8_t>>(value) ? "x'61'" : "?1", where);
  std::visit(
      [&](const auto& v) {
        // With a vector the statement already contains the blob literal and has no ?1, so nothing
        // may be bound. if constexpr also keeps run_sql from being instantiated with a vector
        // argument.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::vector<std::uint8_t>>)
          run_sql(db, sql);
        else
          run_sql(db, sql, v);
      },
      value);
}

// Its single byte 'a' is 0x61, the same as the literal that store writes.
const Stored kBlob = std::vector<std::uint8_t>{'a'};

// Every optional field is set and the text fields all differ, so a reader that swapped two columns
// would produce an unequal record.
Meeting full_meeting() {
  Meeting m;
  m.id = "5f0c1b2a-0000-4000-8000-000000000001";
  m.title = "Planning \"Q3\"";
  m.status = "recorded";
  m.started_at = "2025-03-04T09:30:00.123+00:00";
  m.ended_at = "2025-03-04T10:30:00+00:00";
  m.duration_seconds = 3600.25;
  m.microphone_path = "/d/microphone.wav";
  m.system_audio_path = "/d/system-audio.wav";
  m.mixed_audio_path = "/d/meeting.wav";
  m.transcript = "hello world";
  m.summary = "We planned.";
  m.action_items = {"Write the plan", "Send ünïcode"};
  m.local_notes = {{"summary_prompt", "my notes"}, {"custom-1", "other"}};
  m.processing_error = "Model missing";
  m.created_at = "2025-03-04T09:30:01+00:00";
  m.template_id = "standup";
  m.transcription_model = "parakeet-tdt-0.6b-v3";
  m.language = "de";
  m.auto_summary = true;
  m.highlights = {1.5, 30.0};
  return m;
}

// One comparison of whole records covers all fields for both readers. An id that matches no row
// gives nullopt.
TEST_F(LibraryTest, EveryMeetingFieldComesBackFromItsOwnColumn) {
  const Meeting stored = full_meeting();
  insert_meeting(db(), stored);
  EXPECT_EQ(query_meeting(db(), stored.id), stored);
  EXPECT_EQ(query_all_meetings(db()), std::vector<Meeting>{stored});
  EXPECT_EQ(query_meeting(db(), "unknown"), std::nullopt);
}

// The JSON columns never hide a meeting: anything but exactly the expected shape
// (trailing blanks allowed) reads as empty. Expected values are written back as JSON.
TEST_F(LibraryTest, JsonColumnsAreReadLeniently) {
  // The expected text is what the serializer makes of the value read, not the stored text. That is
  // why [3, 4.25] is expected as [3.0,4.25] and the note keys come back sorted.
  struct Case {
    const char* column;
    Stored stored;
    const char* expected;
  };
  // One wrong element empties the whole list: ["a", 1] gives [] and not ["a"]. Blank, tab,
  // carriage return and line feed may follow the value, but a form feed is not JSON whitespace and
  // makes the column read as empty.
  const Case cases[] = {
      {"action_items", "[\"a\", 1]", "[]"},
      {"action_items", "[\"a\"]  ", "[\"a\"]"},
      {"action_items", "[\"a\"]\t\r\n", "[\"a\"]"},
      {"action_items", "[\"a\"] x", "[]"},
      {"action_items", "[\"a\"]\f", "[]"},
      {"action_items", "[\"a\", null]", "[]"},
      {"action_items", "null", "[]"},
      {"action_items", "{\"a\":\"b\"}", "[]"},
      {"action_items", "", "[]"},
      {"action_items", kBlob, "[]"},
      {"highlights", "[1.5, null]", "[]"},
      {"highlights", "[3, 4.25]", "[3.0,4.25]"},
      {"highlights", "[\"1\"]", "[]"},
      {"highlights", "[1.5,", "[]"},
      {"local_notes", "{\"summary_prompt\": 5}", "{}"},
      {"local_notes", "{\"summary_prompt\": \"x\", \"c\": \"y\"}", "{\"c\":\"y\",\"summary_prompt\":\"x\"}"},
      {"local_notes", "{\"a\": null}", "{}"},
      {"local_notes", "[]", "{}"},
  };
  insert_meeting(db(), sample_meeting("m"));
  for (const Case& c : cases) {
    const std::string label = fmt::format("{} = {}", c.column,
                                          std::visit([](const auto& v) -> std::string {
                                            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
                                              return v;
                                            else if constexpr (std::is_arithmetic_v<std::decay_t<decltype(v)>>)
                                              return fmt::format("{}", v);
                                            else
                                              return "<blob>";
                                          },
                                                     c.stored));
    SCOPED_TRACE(label);
    // Puts valid JSON back in all three columns, so a case starts with nothing left over from the
    // one before.
    run_sql(db(), "UPDATE meetings SET action_items = '[]', local_notes = '{}', highlights = '[]'");
    store(db(), "meetings", c.column, "id = 'm'", c.stored);
    auto meeting = query_meeting(db(), "m");
    ASSERT_TRUE(meeting);
    // Copied into a std::string so that == below compares characters; on two const char pointers
    // it would compare addresses.
    const std::string column = c.column;
    const std::string read = column == "action_items" ? serialize_string_list(meeting->action_items)
                             : column == "highlights" ? serialize_highlights(meeting->highlights)
                                                      : serialize_note_map(meeting->local_notes);
    EXPECT_EQ(read, c.expected);
    // The meeting must still be listed, however bad the JSON column is.
    EXPECT_EQ(query_all_meetings(db()).size(), 1u);
  }
}

TEST_F(LibraryTest, AutoSummaryIsTrueForAnyNonZeroIntegerAndFalseForOtherTypes) {
  struct Case {
    Stored stored;
    bool expected;
  };
  // The column has INTEGER affinity, so '1' and 2.0 would be stored as integers; these
  // values stay what they are.
  const Case cases[] = {{std::int64_t{7}, true}, {std::int64_t{-1}, true}, {std::int64_t{0}, false},
                        {std::string("yes"), false}, {1.5, false}, {kBlob, false}};
  insert_meeting(db(), sample_meeting("m"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // The same row is overwritten for each case, and the bound type decides the outcome: the
    // integer -1 counts as true, while the real number 1.5 counts as false although it is not
    // zero.
    store(db(), "meetings", "auto_summary", "id = 'm'", cases[i].stored);
    auto meeting = query_meeting(db(), "m");
    ASSERT_TRUE(meeting);
    EXPECT_EQ(meeting->auto_summary, cases[i].expected);
  }
}

// A row that breaks a strict column rule is missing from both readers; its neighbours
// are not.
TEST_F(LibraryTest, UnreadableMeetingRowsAreLeftOut) {
  // ended_at and mixed_audio_path are optional, yet a BLOB there still drops the row: NULL is
  // accepted as absent, a wrong type is not.
  struct Case {
    const char* column;
    Stored stored;
  };
  // Text columns have TEXT affinity, which turns numbers into text, so a BLOB is what
  // breaks them.
  const Case cases[] = {{"title", kBlob},      {"started_at", kBlob},       {"ended_at", kBlob},
                        {"duration_seconds", "long"}, {"mixed_audio_path", kBlob}, {"created_at", kBlob}};
  insert_meeting(db(), sample_meeting("good", "2025-01-01T00:00:00+00:00"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    insert_meeting(db(), sample_meeting("bad"));
    store(db(), "meetings", c.column, "id = 'bad'", c.stored);
    EXPECT_EQ(query_meeting(db(), "bad"), std::nullopt);
    auto all = query_all_meetings(db());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "good");
    // The next case inserts the id "bad" again, and the size check above expects "good" to be the
    // sole row left.
    run_sql(db(), "DELETE FROM meetings WHERE id = 'bad'");
  }
}

TEST_F(LibraryTest, MeetingsComeNewestFirst) {
  // Inserted as jan, mar, feb, which is neither ascending nor descending, so the expected order
  // cannot come from insertion. One time has a fraction of a second, to show that mixed forms sort
  // together.
  for (const auto& [id, started] : {std::pair{"jan", "2025-01-05T10:00:00+00:00"},
                                    std::pair{"mar", "2025-03-01T08:00:00+00:00"},
                                    std::pair{"feb", "2025-02-01T23:59:59.5+00:00"}})
    insert_meeting(db(), sample_meeting(id, started));
  std::vector<std::string> ids;
  for (const Meeting& m : query_all_meetings(db())) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"mar", "feb", "jan"}));
}

TEST_F(LibraryTest, BrokenMeetingListIsEmptyAndLogged) {
  insert_meeting(db(), sample_meeting("m"));
  run_sql(db(), "DROP TABLE meetings");
  // Created before the query so that it catches the line logged there. The list reader has no
  // error to return: its caller gets an empty list and the reason goes to the log.
  testing::LogCapture log;
  EXPECT_TRUE(query_all_meetings(db()).empty());
  EXPECT_NE(log.text().find("[ERROR][tovalmie::meeting] Failed to prepare meeting list: no such table: meetings"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(query_meeting(db(), "m"), std::nullopt);
}

// Adds the meeting "m" that the segment tests work on and a second meeting with one segment of its
// own. That segment starts at 0.0, so a query that forgot to filter by meeting would show
// "elsewhere" among the results.
class SegmentTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    insert_meeting(db(), sample_meeting("m"));
    insert_meeting(db(), sample_meeting("other"));
    insert_segment(db(), "other", {0.0, 1.0, "elsewhere", std::nullopt});
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    // Held in a named variable so that the list outlives the loop. value() throws if the query
    // failed, which ends the test there instead of returning an empty list.
    const auto segments = query_transcript_segments(db(), "m").value();
    for (const auto& s : segments) out.push_back(s.text);
    return out;
  }
  std::string stored_transcript() { return query_meeting(db(), "m").value().transcript; }
};

// The rows go in as c, second, first?, a. Two of them start at 1.0, and "second" must stay ahead
// of "first?" because it was inserted earlier, although its text sorts later.
TEST_F(SegmentTest, SegmentsComeByStartAndEqualStartsInInsertionOrder) {
  insert_segment(db(), "m", {2.0, 3.0, "c", std::nullopt});
  insert_segment(db(), "m", {1.0, 2.0, "second", "You"});
  insert_segment(db(), "m", {1.0, 2.5, "first?", std::nullopt});
  insert_segment(db(), "m", {0.5, 1.0, "a", "Speaker 2"});
  auto segments = query_transcript_segments(db(), "m");
  ASSERT_TRUE(segments);
  EXPECT_EQ(*segments, (std::vector<TranscriptSegment>{{0.5, 1.0, "a", "Speaker 2"},
                                                        {1.0, 2.0, "second", "You"},
                                                        {1.0, 2.5, "first?", std::nullopt},
                                                        {2.0, 3.0, "c", std::nullopt}}));
  // A meeting id without segments is not an error; the result holds an empty list.
  EXPECT_EQ(query_transcript_segments(db(), "unknown").value(), std::vector<TranscriptSegment>{});
}

// The texts are joined in start order, not insertion order. With "a", "" and "b" the empty text
// still gets a separator on both sides, giving "a  b" with two blanks.
TEST_F(SegmentTest, RebuildJoinsTextsWithSingleBlanksKeepingEmptyOnes) {
  insert_segment(db(), "m", {2.0, 3.0, "b", std::nullopt});
  insert_segment(db(), "m", {1.0, 2.0, "", std::nullopt});
  insert_segment(db(), "m", {0.0, 1.0, "a", std::nullopt});
  ASSERT_TRUE(rebuild_transcript_text(db(), "m"));
  EXPECT_EQ(stored_transcript(), "a  b");

  // With no segments left, the rebuild must overwrite the old text with an empty string rather
  // than leave "a  b" in place. An unknown meeting is also a success.
  run_sql(db(), "DELETE FROM transcript_segments WHERE meeting_id = 'm'");
  ASSERT_TRUE(rebuild_transcript_text(db(), "m"));
  EXPECT_EQ(stored_transcript(), "");
  EXPECT_TRUE(rebuild_transcript_text(db(), "unknown"));
}

// A segment whose text is unreadable is left out of the list but stops a rebuild; one
// whose time is unreadable only leaves the list.
TEST_F(SegmentTest, UnreadableSegmentRows) {
  insert_segment(db(), "m", {0.0, 1.0, "a", std::nullopt});
  insert_segment(db(), "m", {1.0, 2.0, "bad time", std::nullopt});
  // The word "later" cannot be turned into a number, so it stays text in the column. The list
  // needs the times and skips this row, but the rebuild still includes its text.
  store(db(), "transcript_segments", "end_seconds", "text = 'bad time'", std::string("later"));
  insert_segment(db(), "m", {2.0, 3.0, "b", std::nullopt});
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(rebuild_transcript_text(db(), "m"));
  EXPECT_EQ(stored_transcript(), "a bad time b");

  insert_segment(db(), "m", {3.0, 4.0, "blob", std::nullopt});
  // Now the text itself is a BLOB. The list skips the row as before, but the rebuild returns an
  // error, since carrying on would store a transcript with a piece missing.
  store(db(), "transcript_segments", "text", "text = 'blob'", kBlob);
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b"}));
  auto rebuilt = rebuild_transcript_text(db(), "m");
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error(), "Failed to rebuild transcript: column 0 (text) holds BLOB, expected TEXT");
  // The failed rebuild leaves the earlier transcript as it was; nothing partial is written.
  EXPECT_EQ(stored_transcript(), "a bad time b");
}

// Both calls hit the same SQLite error, so the prefix is what tells the caller which operation
// failed.
TEST_F(SegmentTest, MissingTablesGiveTheirErrorTexts) {
  run_sql(db(), "DROP TABLE transcript_segments");
  auto segments = query_transcript_segments(db(), "m");
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error(), "Failed to load transcript segments: no such table: transcript_segments");
  EXPECT_EQ(rebuild_transcript_text(db(), "m").error(),
            "Failed to rebuild transcript: no such table: transcript_segments");
}

// collect_segment_matches takes a statement that is already prepared and bound, and reads the id
// and text it selects. instr finds the word anywhere in the text, so "alpha beta" matches as well
// as "beta", while "gamma" does not.
TEST_F(SegmentTest, ReplaceAllSearchReadsIdsAndTexts) {
  insert_segment(db(), "m", {0.0, 1.0, "alpha beta", std::nullopt});
  insert_segment(db(), "m", {1.0, 2.0, "gamma", std::nullopt});
  insert_segment(db(), "m", {2.0, 3.0, "beta", std::nullopt});
  auto search = db().prepare(
      "SELECT id, text FROM transcript_segments WHERE meeting_id = ?1 AND instr(text, ?2) > 0 ORDER BY id");
  ASSERT_TRUE(search && search->bind_all("m", "beta"));
  auto matches = collect_segment_matches(*search);
  ASSERT_TRUE(matches);
  ASSERT_EQ(matches->size(), 2u);
  EXPECT_EQ((*matches)[0].text, "alpha beta");
  EXPECT_EQ((*matches)[1].text, "beta");
  EXPECT_LT((*matches)[0].id, (*matches)[1].id);
}

// Five meetings cover the choices: two recording, two processing and one ready, which neither
// query may return. "rec-bad" has the right status but a BLOB as its system audio path, so it is
// left out while the call still succeeds.
TEST_F(LibraryTest, StartupRepairRowsSkipUnreadableRows) {
  for (const auto& [id, status] : {std::pair{"rec", "recording"}, std::pair{"rec-bad", "recording"},
                                   std::pair{"proc", "processing"}, std::pair{"proc-mix", "processing"},
                                   std::pair{"done", "ready"}}) {
    Meeting m = sample_meeting(id);
    m.status = status;
    // Wrapped in string_view because id is a const char pointer, and a bare == would compare
    // addresses.
    if (std::string_view(id) == "proc-mix") m.mixed_audio_path = "/d/meeting.wav";
    insert_meeting(db(), m);
  }
  store(db(), "meetings", "system_audio_path", "id = 'rec-bad'", kBlob);

  auto recording = db().prepare(kRecordingRowsSql);
  ASSERT_TRUE(recording);
  auto rows = collect_recording_rows(*recording);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "rec");
  EXPECT_EQ((*rows)[0].microphone_path, "/data/m/microphone.wav");
  EXPECT_EQ((*rows)[0].system_audio_path, "/data/m/system-audio.wav");

  // The sort is appended here, so the SQL constant must end where an ORDER BY can follow. "proc"
  // sorts before the longer "proc-mix", which fixes the indexes used below.
  auto processing = db().prepare(std::string(kProcessingRowsSql) + " ORDER BY id");
  ASSERT_TRUE(processing);
  auto processing_rows = collect_processing_rows(*processing);
  ASSERT_TRUE(processing_rows);
  ASSERT_EQ(processing_rows->size(), 2u);
  EXPECT_EQ((*processing_rows)[0].id, "proc");
  EXPECT_EQ((*processing_rows)[0].mixed_audio_path, std::nullopt);
  EXPECT_EQ((*processing_rows)[1].mixed_audio_path, "/d/meeting.wav");
  EXPECT_EQ((*processing_rows)[0].microphone_path, sample_meeting("proc").microphone_path);
}

// 2025-03-04T10:30:00Z, a Tuesday.
constexpr UtcTime kTuesday{std::chrono::seconds(1741084200)};

TEST(MeetingTitle, TrimmedCutOrNamedAfterTheStart) {
  // The default title shows local time, so the zone is set for this test. Berlin is one hour ahead
  // of UTC in early March, which turns 10:30 into 11:30; without this the result would depend on
  // the machine.
  testing::ScopedEnv tz("TZ", "Europe/Berlin");
  const std::string long_title(200, 'x');
  std::string accents;
  // Each é takes two bytes in UTF-8, so this makes 170 characters in 340 bytes. Cutting at 160
  // characters keeps 320 bytes; a cut at 160 bytes would keep 80 characters.
  for (int i = 0; i < 170; ++i) accents += "é";
  struct Case {
    const char* label;
    std::string title;
    std::string expected;
  };
  // Trimming comes before the cut: two blanks and 200 x give 160 x, not 158. It is not repeated
  // afterwards, so 159 x, a blank and y, 161 characters in all, lose the y and keep the blank at
  // the end. Trimming also removes Unicode blanks such as U+3000 and U+00A0, and a title left
  // empty by it gets the default.
  const Case cases[] = {
      {"as typed", "Weekly sync", "Weekly sync"},
      {"blanks around", " \t Weekly sync \n", "Weekly sync"},
      {"Unicode blanks around", "\u3000Plan\u00a0", "Plan"},
      {"inner blanks kept", "a  b", "a  b"},
      {"empty", "", "Meeting · Tuesday, 11:30"},
      {"only blanks", " \u2003\t", "Meeting · Tuesday, 11:30"},
      {"200 characters", long_title, std::string(160, 'x')},
      {"cut after trimming", "  " + long_title, std::string(160, 'x')},
      {"cut by characters, not bytes", accents, accents.substr(0, 320)},
      {"the cut is not trimmed again", std::string(159, 'x') + " y", std::string(159, 'x') + " "},
  };
  for (const Case& c : cases) EXPECT_EQ(meeting_title_or_default(c.title, kTuesday), c.expected) << c.label;
}

TEST(TranscriptErrors, MappersNameTheDatabaseError) {
  // The message is passed on after each prefix, while the numeric code does not appear in either
  // text.
  const DbError error{5, "database is locked"};
  EXPECT_EQ(map_transcript_save_error(error), "Failed to save transcript: database is locked");
  EXPECT_EQ(map_transcript_replace_error(error), "Failed to replace transcript text: database is locked");
}

}  // namespace
}  // namespace tovalmie
