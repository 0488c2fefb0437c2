/*
 * Compares the SRT, WebVTT and JSON renderings of one small fixed transcript with exact expected
 * output. The same segments feed the three renderers, so the rounding and clamping of caption
 * times stand against the JSON, which keeps the stored values. The JSON text is also parsed back
 * and walked recursively, so that key order is checked at nested levels too.
 */
#include "meeting/export_captions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/meeting_rows.h"
#include "util/json.h"

namespace tovalmie {
namespace {

using testing::sample_meeting;

std::optional<std::string> speaker(const char* name) { return std::string(name); }

// Non-ASCII text, a speaker stored with a trailing blank, an empty segment, rounding
// at the millisecond, a negative and a NaN time, and a 100-hour meeting.
const std::vector<TranscriptSegment> kSegments = {
    {3725.5004, 3726.0, "  Grüße, Zoë — ça va ?  ", speaker("Ana ")},
    {3726.0, 3726.25, "", std::nullopt},
    {-4.0, std::nan(""), "Before the start", speaker("You")},
    {360000.0, 360001.25, "Still here", std::nullopt},
};

// 3725.5004 s is 1 h 2 min 5.5004 s, and the 0.4 ms left over rounds away to give 01:02:05,500.
// Both -4.0 and NaN come out as zero. The text is trimmed but the speaker is not, hence "Ana :".
// An empty segment still takes a number and a cue.
TEST(Captions, SrtAndVttWriteEveryCueInOrder) {
  EXPECT_EQ(render_meeting_srt(kSegments),
            "1\n01:02:05,500 --> 01:02:06,000\nAna : Grüße, Zoë — ça va ?\n\n"
            "2\n01:02:06,000 --> 01:02:06,250\n\n\n"
            "3\n00:00:00,000 --> 00:00:00,000\nYou: Before the start\n\n"
            "4\n100:00:00,000 --> 100:00:01,250\nStill here\n\n");
  EXPECT_EQ(render_meeting_vtt(kSegments),
            "WEBVTT\n\n"
            "01:02:05.500 --> 01:02:06.000\n<v Ana >Grüße, Zoë — ça va ?\n\n"
            "01:02:06.000 --> 01:02:06.250\n\n\n"
            "00:00:00.000 --> 00:00:00.000\n<v You>Before the start\n\n"
            "100:00:00.000 --> 100:00:01.250\nStill here\n\n");
}

TEST(Captions, NoSegmentsGiveAnEmptySrtAndAHeaderOnlyVtt) {
  EXPECT_EQ(render_meeting_srt({}), "");
  EXPECT_EQ(render_meeting_vtt({}), "WEBVTT\n\n");
}

// Every object's keys, at every depth, in ascending byte order.
void expect_sorted_keys(const nlohmann::ordered_json& value, const std::string& where) {
  if (value.is_object()) {
    std::string previous;
    // The first key has no predecessor: compared with the initial empty string, an empty first key
    // would fail, since "" is not less than "".
    bool first = true;
    for (const auto& [key, child] : value.items()) {
      EXPECT_TRUE(first || previous < key) << where << ": " << previous << " before " << key;
      previous = key;
      first = false;
      expect_sorted_keys(child, where + "." + key);
    }
  } else if (value.is_array()) {
    for (const auto& child : value) expect_sorted_keys(child, where + "[]");
  }
}

TEST(MeetingJson, PrettySortedAndReadsBackToTheMeeting) {
  Meeting meeting = sample_meeting("m1");
  meeting.title = "Grüße \"quoted\"";
  // Given out of order on purpose: in byte order "Zed" comes first, since 'Z' (0x5A) is below 'c'
  // (0x63).
  meeting.local_notes = {{"summary_prompt", "S"}, {"custom_prompt", "C"}, {"Zed", "z"}};
  meeting.action_items = {"Send the deck"};
  meeting.highlights = {12.5, std::numeric_limits<double>::infinity()};
  meeting.duration_seconds = std::nan("");
  meeting.template_id = "standup";

  const std::string text = render_meeting_json(meeting, kSegments);
  EXPECT_FALSE(text.ends_with('\n'));
  EXPECT_TRUE(text.starts_with("{\n  \"meeting\": {\n    \"action_items\": [\n      \"Send the deck\"\n    ],"))
      << text.substr(0, 120);

  // ordered_json keeps the keys as the text has them. Plain nlohmann::json would sort them itself
  // and hide a wrong order.
  const auto document = nlohmann::ordered_json::parse(text);
  expect_sorted_keys(document, "document");
  ASSERT_EQ(document.size(), 2u);
  const auto& stored = document["meeting"];
  // Fields that are null count too, so adding or dropping a field of the export changes this
  // number.
  EXPECT_EQ(stored.size(), 20u);
  EXPECT_EQ(stored["title"], meeting.title);
  EXPECT_TRUE(stored["duration_seconds"].is_null());
  EXPECT_EQ(stored["highlights"], nlohmann::ordered_json::parse("[12.5, null]"));
  EXPECT_TRUE(stored["ended_at"].is_null());
  EXPECT_EQ(stored["template_id"], "standup");
  EXPECT_EQ(stored["auto_summary"], false);

  const auto& segments = document["transcript_segments"];
  ASSERT_EQ(segments.size(), kSegments.size());
  // Times and texts exactly as stored: the text untrimmed, the NaN as null.
  EXPECT_EQ(segments[0]["start_seconds"].get<double>(), 3725.5004);
  EXPECT_EQ(segments[0]["text"], kSegments[0].text);
  EXPECT_EQ(segments[0]["speaker"], "Ana ");
  EXPECT_TRUE(segments[1]["speaker"].is_null());
  EXPECT_TRUE(segments[2]["end_seconds"].is_null());

  const std::string empty = render_meeting_json(sample_meeting("m2"), {});
  EXPECT_EQ(nlohmann::json::parse(empty)["transcript_segments"], nlohmann::json::array());
  // Parsing alone would accept any spacing; the search pins the empty array to one line.
  EXPECT_NE(empty.find("\"transcript_segments\": []"), std::string::npos);
}

}  // namespace
}  // namespace tovalmie
