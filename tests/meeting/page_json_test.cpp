/*
 * Pins the exact JSON text made from meetings, lists and transcript segments, and the events that
 * carry such text to a Shell. The serializer tests compare whole strings, so key order, number
 * format and escaping are all part of what they fix. The emitter tests use a RecordingShell, whose
 * snapshot shows which events were sent and in what order, or a Shell with a failing emit
 * function. Together they show a name being checked before sending, the payload being built, and a
 * delivery error going back to the caller.
 */
#include "meeting/page_json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/meeting_rows.h"
#include "support/recording_shell.h"

namespace tovalmie {
namespace {

using testing::EmittedEvent;
using testing::RecordingShell;

// A meeting that has just started recording: nothing optional is set yet.
Meeting bare_meeting() {
  // Starts from the shared sample and overrides what would not fit a fresh recording. The empty
  // system audio path is deliberate: it is a plain string, so it must come out as "" while unset
  // optional fields come out as null.
  Meeting m = testing::sample_meeting("m1");
  m.status = "recording";
  m.duration_seconds = 0;
  m.system_audio_path = "";
  return m;
}

// The zero duration must be written as 0.0, which keeps it a floating-point number in the text.
// Empty lists and maps appear as [] and {}, not null.
TEST(MeetingJson, AbsentValuesAreNullAndKeysKeepFieldOrder) {
  EXPECT_EQ(serialize_meeting(bare_meeting()),
            R"({"id":"m1","title":"Weekly sync","status":"recording","started_at":"2025-03-04T09:30:00+00:00",)"
            R"("ended_at":null,"duration_seconds":0.0,"microphone_path":"/data/m/microphone.wav","system_audio_path":"",)"
            R"("mixed_audio_path":null,"transcript":"","summary":"","action_items":[],"local_notes":{},)"
            R"("processing_error":null,"created_at":"2025-03-04T09:30:00+00:00","template_id":null,)"
            R"("transcription_model":null,"language":null,"auto_summary":false,"highlights":[]})");
}

TEST(MeetingJson, PresentValuesAndListsAreWrittenInPlace) {
  Meeting m = bare_meeting();
  m.ended_at = "2025-03-04T10:00:00.5+00:00";
  m.duration_seconds = 1800.5;
  m.mixed_audio_path = "/d/meeting.wav";
  m.transcript = "line\none";
  m.action_items = {"Send \"notes\""};
  m.local_notes = {{"summary_prompt", "mine"}};
  m.processing_error = "Meeting processing was cancelled";
  m.template_id = "standup";
  m.transcription_model = "parakeet-tdt-0.6b-v3";
  m.language = "en";
  m.auto_summary = true;
  // JSON has no NaN or infinity, so these become null. They keep their places: four highlights in
  // give four elements out, and the later values do not shift.
  m.highlights = {1.5, NAN, 3.0, INFINITY};
  EXPECT_EQ(serialize_meeting(m),
            R"({"id":"m1","title":"Weekly sync","status":"recording","started_at":"2025-03-04T09:30:00+00:00",)"
            R"("ended_at":"2025-03-04T10:00:00.5+00:00","duration_seconds":1800.5,)"
            R"("microphone_path":"/data/m/microphone.wav","system_audio_path":"","mixed_audio_path":"/d/meeting.wav",)"
            R"("transcript":"line\none","summary":"","action_items":["Send \"notes\""],)"
            R"("local_notes":{"summary_prompt":"mine"},"processing_error":"Meeting processing was cancelled",)"
            R"("created_at":"2025-03-04T09:30:00+00:00","template_id":"standup",)"
            R"("transcription_model":"parakeet-tdt-0.6b-v3","language":"en","auto_summary":true,)"
            R"("highlights":[1.5,null,3.0,null]})");
}

TEST(ListJson, StoredListAndMapForms) {
  EXPECT_EQ(serialize_highlights({1.5, NAN, 3}), "[1.5,null,3.0]");
  EXPECT_EQ(serialize_highlights({}), "[]");
  EXPECT_EQ(serialize_string_list({"a", "b\\c"}), R"(["a","b\\c"])");
  EXPECT_EQ(serialize_string_list({}), "[]");
  // The notes go in as b, a and come out as a, b, so the output order follows the keys and not the
  // order of insertion.
  EXPECT_EQ(serialize_note_map({{"b", "2"}, {"a", "1"}}), R"({"a":"1","b":"2"})");
  EXPECT_EQ(serialize_note_map({}), "{}");
}

// Two routes give different key orders. segments_to_json writes the fields as start, end, text,
// speaker, while the value route sorts keys by byte, which puts "speaker" before "start_seconds"
// because 'p' is less than 't'.
TEST(SegmentJson, ListInFieldOrderAndValueInByteOrder) {
  const TranscriptSegment spoken{1.0, 2.25, "Hi \"there\"", "You"};
  const TranscriptSegment unknown{NAN, 3.0, "x", std::nullopt};
  EXPECT_EQ(segments_to_json({}), "[]");
  EXPECT_EQ(segments_to_json({spoken, unknown}),
            R"([{"start_seconds":1.0,"end_seconds":2.25,"text":"Hi \"there\"","speaker":"You"},)"
            R"({"start_seconds":null,"end_seconds":3.0,"text":"x","speaker":null}])");
  EXPECT_EQ(to_json(segment_to_value(spoken)),
            R"({"end_seconds":2.25,"speaker":"You","start_seconds":1.0,"text":"Hi \"there\""})");
  EXPECT_EQ(to_json(segments_to_value({unknown})),
            R"([{"end_seconds":3.0,"speaker":null,"start_seconds":null,"text":"x"}])");
  EXPECT_EQ(to_json(segments_to_value({})), "[]");
  EXPECT_EQ(to_json(string_value("a\"b")), R"("a\"b")");
}

TEST(EventNames, OnlyLettersDigitsAndFourMarks) {
  for (const char* name : {"meeting-state-changed", "model-loading-failed", "a/b:c_d", "X9"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_valid_event_name(name));
  }
  // The rejected names include the empty one and one with an accented letter, whose UTF-8 bytes
  // 0xC3 0xA9 do not count as letters here.
  for (const char* name : {"", "bad name", "bad.name", "caf\xc3\xa9", "line\n", "a\"b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_valid_event_name(name));
  }
}

// All three emitters are tried with a bad name, and the recorder must stay empty, so the name
// check has to come before the call to the shell. The error quotes the rejected name.
TEST(Emitters, IllegalNameFailsAndSendsNothing) {
  RecordingShell recorder;
  const Shell shell = recorder.shell();
  auto text = emit_text_event(shell, "model loading", "x");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(),
            "Illegal event name \"model loading\": only letters, digits, '-', '/', ':' and '_' are allowed");
  EXPECT_FALSE(emit_value_event(shell, "a.b", segment_to_value({})));
  EXPECT_FALSE(emit_event(shell, "", "null"));
  EXPECT_TRUE(recorder.snapshot().empty());
}

TEST(Emitters, SendTheNamedEventWithItsJsonPayload) {
  RecordingShell recorder;
  const Shell shell = recorder.shell();
  const Meeting meeting = bare_meeting();
  ASSERT_TRUE(emit_meeting_state_changed(shell, meeting));
  // The text is sent as a JSON string, so the payload gains outer quotes and its inner quotes and
  // line break are escaped.
  ASSERT_TRUE(emit_text_event(shell, "model-loading-failed", "say \"hi\"\nbye"));
  ASSERT_TRUE(emit_value_event(shell, "meeting-transcript-segment",
                               {{"meetingId", "m1"}, {"segment", segment_to_value({0.0, 1.0, "a", std::nullopt})}}));
  EXPECT_EQ(recorder.snapshot(),
            (std::vector<EmittedEvent>{
                {"meeting-state-changed", serialize_meeting(meeting)},
                {"model-loading-failed", R"("say \"hi\"\nbye")"},
                {"meeting-transcript-segment",
                 R"({"meetingId":"m1","segment":{"end_seconds":1.0,"speaker":null,"start_seconds":0.0,"text":"a"}})"},
            }));
}

TEST(Emitters, ADeliveryFailureIsReturned) {
  Shell shell;
  // Stands in for a shell that cannot deliver. The name used below is legal, so the call gets past
  // the name check and the shell's own error text must come back unchanged.
  shell.emit = [](std::string_view, std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("the window is gone"));
  };
  EXPECT_EQ(emit_text_event(shell, "model-download-complete", "x").error(), "the window is gone");
}

}  // namespace
}  // namespace tovalmie
