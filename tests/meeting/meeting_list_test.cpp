/*
 * Holds the JSON from meeting_list_json to the text got by loading the same rows with
 * query_all_meetings and serializing the records. The fixture supplies that second path, so the
 * expected text is computed at run time rather than written out. The main test fills the library
 * with a fully set meeting, two that tie on start time and a series of rows altered by UPDATE,
 * then compares both results as whole strings. A row count and two searches follow, because two
 * lists that lack the same rows would also be equal.
 */
#include "meeting/meeting_list.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "meeting/page_json.h"
#include "support/meeting_rows.h"

namespace tovalmie {
namespace {

using testing::insert_meeting;
using testing::LibraryTest;
using testing::run_sql;
using testing::sample_meeting;

class MeetingList : public LibraryTest {
 protected:
  // What the list must equal: the records read and written one by one.
  std::string records_json() { return to_compact_json(query_all_meetings(db())); }
};

TEST_F(MeetingList, EmptyLibrary) { EXPECT_EQ(meeting_list_json(db()), "[]"); }

// Rows as the program stores them, and rows whose stored JSON or types differ from
// what the writer makes: the list must come out byte for byte as the records' JSON.
TEST_F(MeetingList, EqualsTheRecordsJsonForEveryStoredForm) {
  Meeting full = sample_meeting("full", "2025-03-04T09:30:00+00:00");
  // Quotes, a backslash, control bytes and multibyte UTF-8 are spread over the title, transcript,
  // list and note keys, so both paths must escape them alike.
  full.title = "Grüße \"quoted\" \\ back\tslash \x01 control";
  full.transcript = "Zoë — ça va ? 日本語 \u2028 line";
  full.ended_at = "2025-03-04T10:30:00+00:00";
  full.mixed_audio_path = "/m/meeting.wav";
  full.action_items = {"Send \"deck\"", "Ünïcode", "tab\there"};
  full.local_notes = {{"summary_prompt", "S\n"}, {"custom_prompt", "C"}, {"Äpfel", "x"}, {"\x02", "ctl"}};
  // The values need different number forms: a fraction, a whole number, large and small exponents,
  // and negative zero.
  full.highlights = {0.1, 12.0, 1e21, 1.5e-7, -0.0, 3725.5004};
  full.processing_error = "boom";
  full.template_id = "standup";
  full.transcription_model = "parakeet-tdt-0.6b-v3";
  full.language = "de";
  full.auto_summary = true;
  insert_meeting(db(), full);
  // Two meetings starting at the same time keep the index's order.
  insert_meeting(db(), sample_meeting("tie-a", "2025-01-01T00:00:00+00:00"));
  insert_meeting(db(), sample_meeting("tie-b", "2025-01-01T00:00:00+00:00"));

  // Each entry spoils one column of one row. The stored text is pasted into the statement as SQL
  // rather than bound, so it can be a CAST or an X'..' literal that yields a BLOB or invalid
  // UTF-8.
  const struct {
    const char* id;
    const char* column;
    const char* stored;  // SQL expression
  } odd[] = {
      {"spaced-list", "action_items", R"('[ "a" , "b" ]')"},
      {"slash-escape", "action_items", R"('["a\/b"]')"},
      {"unicode-escape", "action_items", R"('["caf\u00e9"]')"},
      {"upper-hex", "action_items", R"('["\u001F"]')"},
      {"not-a-list", "action_items", R"('{"a":"b"}')"},
      {"broken-list", "action_items", R"('["a",')"},
      {"number-in-list", "action_items", R"('["a",1]')"},
      {"blob-list", "action_items", R"(CAST('["a"]' AS BLOB))"},
      {"trailing-blank", "action_items", R"('["a"] ')"},
      {"unsorted-notes", "local_notes", R"('{"b":"1","a":"2"}')"},
      {"repeated-note", "local_notes", R"('{"a":"1","a":"2"}')"},
      {"spaced-notes", "local_notes", R"('{"a": "1"}')"},
      {"number-note", "local_notes", R"('{"a":1}')"},
      {"integer-highlights", "highlights", R"('[1,2.5]')"},
      {"null-highlight", "highlights", R"('[1.0,null]')"},
      {"long-digits", "highlights", R"('[0.10000000000000001]')"},
      {"exponent-plus", "highlights", R"('[1e+21]')"},
      {"huge-highlight", "highlights", R"('[1e400]')"},
      {"text-highlights", "highlights", R"('soon')"},
      {"bad-utf8-transcript", "transcript", R"(CAST(X'41FF42C3' AS TEXT))"},
      {"bad-utf8-list", "action_items", R"(CAST(X'5B2241FF225D' AS TEXT))"},
      {"text-flag", "auto_summary", R"('yes')"},
      {"integer-duration", "duration_seconds", "61"},
      // Unreadable rows, left out of both.
      {"blob-title", "title", "X'41'"},
      {"text-duration", "duration_seconds", "'long'"},
      {"blob-ended", "ended_at", "X'00'"},
  };
  int minute = 0;
  for (const auto& c : odd) {
    // The counter runs from 10:00 to 10:25, so these start times all differ and no tie affects
    // their order.
    insert_meeting(db(), sample_meeting(c.id, fmt::format("2024-06-01T10:{:02}:00+00:00", minute++)));
    run_sql(db(), fmt::format("UPDATE meetings SET {} = {} WHERE id = ?1", c.column, c.stored), std::string(c.id));
  }

  const std::string list = meeting_list_json(db());
  EXPECT_EQ(list, records_json());
  // Three rows were inserted before the loop and the last three entries of the table are
  // unreadable, so 3 + 26 - 3 = 26 rows remain. Adding another unreadable entry means raising the
  // number subtracted.
  EXPECT_EQ(query_all_meetings(db()).size(), 3 + std::size(odd) - 3);
  EXPECT_NE(list.find(R"("id":"full")"), std::string::npos);
  EXPECT_EQ(list.find(R"("id":"blob-title")"), std::string::npos);
}

}  // namespace
}  // namespace tovalmie
