/*
 * Runs whole meetings through processing: two tracks are repaired, mixed, transcribed and
 * summarised, and the result is stored and announced. A small test model hears words as constant
 * signal levels, so each test can choose what is said and when. The fixture stores the meeting
 * with a running job before each run, as callers do. Most failures give a successful call with a
 * meeting back at "recorded" and its reason stored; an error result is kept for a busy slot or a
 * result that could not be stored. Event order is checked as well, since the page follows it.
 */
#include "processing/processing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

#include <fmt/format.h>

#include "meeting/extractive_notes.h"
#include "meeting/jobs.h"
#include "processing/mixing.h"
#include "processing/processing_progress.h"
#include "support/app_state.h"
#include "support/log_capture.h"
#include "support/meeting_rows.h"
#include "support/recording_shell.h"
#include "support/speech_models.h"
#include "support/wav_fixture.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Three times the mix's 16,000, so the tracks have to be resampled on the way into the mix.
constexpr std::uint32_t kTrackRate = 48000;

std::vector<float> silence(std::uint32_t rate, double seconds) {
  return std::vector<float>(static_cast<std::size_t>(seconds * rate), 0.0f);
}

// `level` over [from, to) seconds: a word of the level model every 50 ms.
void speak(std::vector<float>& samples, std::uint32_t rate, double from, double to, float level) {
  // The samples must already reach as far as `to`, since nothing is grown here. From 1 to 2 s at
  // 48,000 this fills indices 48,000 to 95,999.
  std::fill(samples.begin() + static_cast<std::ptrdiff_t>(from * rate),
            samples.begin() + static_cast<std::ptrdiff_t>(to * rate), level);
}

// A 440 Hz tone of `amplitude` over [from, to) seconds.
void tone(std::vector<float>& samples, std::uint32_t rate, double from, double to, float amplitude) {
  for (auto i = static_cast<std::size_t>(from * rate); i < static_cast<std::size_t>(to * rate); ++i)
    samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / rate));
}

// Built with the JSON writer so that a message containing quotes or a path is escaped; the id
// comes before the message because payloads are compared as text.
EmittedEvent failure_event(std::string_view name, std::string_view id, std::string_view message) {
  JsonWriter payload;
  payload.begin_object().field("meetingId", id).field("message", message).end_object();
  return {std::string(name), payload.take()};
}

std::vector<std::string> names_of(const std::vector<EmittedEvent>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  return names;
}

// Derived from the microphone path, so it gives the meeting's folder only while that path is still
// set.
fs::path folder_of(const Meeting& meeting) { return fs::path(meeting.microphone_path).parent_path(); }
fs::path mix_of(const Meeting& meeting) { return folder_of(meeting) / "meeting.wav"; }

void write_tracks(const Meeting& meeting, const std::vector<float>& microphone, const std::vector<float>& system) {
  write_wav_f32(meeting.microphone_path, kTrackRate, microphone);
  write_wav_f32(meeting.system_audio_path, kTrackRate, system);
}

// The shared state with the level model behind its engine holder, and a recorded
// meeting in its folder, stored "processing" with a running job as every caller leaves
// it.
class MeetingProcessing : public AppStateTest {
 protected:
  // The model is set up but not loaded, since loading it is part of the run under test. The
  // meeting is not in the database either until run() or store() puts it there.
  void SetUp() override {
    AppStateTest::SetUp();
    use_level_model(*state().engine, tmp_ / "model");
    meeting_ = new_meeting("m1");
  }

  // The id is part of the folder name, so meetings made in one test never share tracks or a mix.
  // The row is only built here, not stored.
  Meeting new_meeting(const std::string& id) {
    const fs::path folder = tmp_ / ("2025-03-04 0930 Weekly sync " + id);
    fs::create_directories(folder);
    Meeting meeting = meeting_lasting(id, 25);
    meeting.status = "processing";
    meeting.microphone_path = (folder / "microphone.wav").string();
    meeting.system_audio_path = (folder / "system-audio.wav").string();
    return meeting;
  }

  void store(const Meeting& meeting) {
    // The `this->` is needed: the new variable hides the method of the same name inside its own
    // initialiser.
    auto library = this->library();
    insert_meeting(library->db, meeting);
    upsert_processing_job(library->db, meeting.id, kTranscriptionJob, "running", std::nullopt);
  }

  // Inserts the row first, so a test that has already stored the meeting calls process_meeting
  // directly.
  std::expected<Meeting, std::string> run(bool allow_low_memory = false) {
    store(meeting_);
    return process_meeting(meeting_, state(), shell_, allow_low_memory);
  }

  fs::path mix() const { return mix_of(meeting_); }

  // A missing row gives a blank meeting, so a comparison fails with a readable difference instead
  // of the test reading an empty result.
  Meeting stored(const std::string& id = "m1") { return query_meeting(library()->db, id).value_or(Meeting{}); }
  std::vector<TranscriptSegment> stored_segments(const std::string& id = "m1") {
    return query_transcript_segments(library()->db, id).value_or(std::vector<TranscriptSegment>{});
  }
  // Joins status and reason into one text, as in "failed | disk is full", or gives "none" when the
  // meeting has no job.
  std::string job_status(const std::string& id = "m1") {
    for (const auto& job : query_recent_jobs(library()->db))
      if (job.meeting_id == id) return job.status + (job.error ? " | " + *job.error : "");
    return "none";
  }
  bool model_loaded() { return state().engine->lock()->loaded_engine.has_value(); }

  // A shell that calls `hook` before recording each event.
  Shell shell_with(std::function<void(std::string_view name, std::string_view payload)> hook) {
    // The recorder's emit is copied into the wrapper before it is replaced, so the wrapper calls
    // the recorder and not itself. As the hook runs first, the event is not yet among the recorded
    // ones when it looks.
    Shell shell = recorder_.shell();
    shell.emit = [inner = shell.emit, hook = std::move(hook)](std::string_view name, std::string_view payload) {
      hook(name, payload);
      return inner(name, payload);
    };
    return shell;
  }

  Meeting meeting_;
  RecordingShell recorder_;
  Shell shell_ = recorder_.shell();
};

// The 35 s are transcribed in windows of 20 s, and the word at 1 s and the one at 21 s fall into
// different ones. That gives two segments, starting at 0 and 20.
TEST_F(MeetingProcessing, EndToEndTwoTracksBecomeAReadyMeeting) {
  auto microphone = silence(kTrackRate, 35);
  speak(microphone, kTrackRate, 1, 2, kHello);
  speak(microphone, kTrackRate, 21, 22, kHello);
  auto system = silence(kTrackRate, 35);
  // The tones overlap no word and give the system track something to add to the mix.
  tone(system, kTrackRate, 5, 7, 0.3f);
  tone(system, kTrackRate, 25, 26, 0.3f);
  meeting_.duration_seconds = 35;
  write_tracks(meeting_, microphone, system);
  // A cancel left over from before the run does not touch it.
  state().processing_cancel->store(true);

  auto result = run();
  ASSERT_TRUE(result) << result.error();
  const Meeting meeting = stored();
  // The caller gets the row as it was stored, not a copy that could differ from the database.
  EXPECT_EQ(*result, meeting);
  EXPECT_EQ(meeting.status, "ready");
  EXPECT_EQ(meeting.processing_error, std::nullopt);
  EXPECT_EQ(meeting.mixed_audio_path, mix().string());
  const auto segments = stored_segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].start_seconds, 0.0);
  EXPECT_EQ(segments[1].start_seconds, 20.0);
  EXPECT_NE(meeting.transcript.find("hello"), std::string::npos) << meeting.transcript;
  // The transcript is the segment texts in order with a single space between them.
  EXPECT_EQ(meeting.transcript, segments[0].text + " " + segments[1].text);
  EXPECT_FALSE(meeting.summary.empty());
  // The test model's words never say "action item:", so the list is the extractor's empty one.
  EXPECT_EQ(meeting.action_items, extract_summary_and_action_items(meeting.transcript).action_items);
  EXPECT_EQ(job_status(), "completed");
  const auto transcript_file = read_bytes(folder_of(meeting_) / "transcript.txt");
  EXPECT_NE(transcript_file.find("[00:00] " + segments[0].text), std::string::npos) << transcript_file;
  EXPECT_TRUE(fs::exists(folder_of(meeting_) / "notes.md"));

  // Mixing, then the mix's windows with live segments, then the outcome and the unload.
  const auto events = recorder_.snapshot();
  const auto names = names_of(events);
  EXPECT_EQ(std::count(names.begin(), names.end(), "meeting-state-changed"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "meeting-transcript-segment"), 2);
  EXPECT_NE(events.front().payload.find(R"("phase":"mixing")"), std::string::npos);
  ASSERT_GE(events.size(), 2u);
  // The unload has to come last: the page learns that the meeting is ready before it hears that
  // the model is gone.
  EXPECT_EQ(events[events.size() - 2].name, "meeting-state-changed");
  EXPECT_NE(events[events.size() - 2].payload.find(R"("status":"ready")"), std::string::npos);
  EXPECT_EQ(events.back(), (EmittedEvent{"model-state-changed", R"({"reason":"meeting_complete","state":"unloaded"})"}));
  EXPECT_FALSE(model_loaded());
  EXPECT_EQ(*state().processing_meeting.lock(), std::nullopt);
  // The last use is in milliseconds; a time stored in seconds would be about a thousand times too
  // small to pass.
  EXPECT_GT(state().engine_last_used_ms->load(), 1'600'000'000'000u);
}

// Unlike a failed run, a refused one gives an error and changes nothing: the job stays "running",
// no event goes out, and the slot still belongs to the other meeting.
TEST_F(MeetingProcessing, BusySlotIsRefusedWithoutTouchingAnything) {
  *state().processing_meeting.lock() = "other";
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Meeting other is already being processed");
  EXPECT_TRUE(recorder_.snapshot().empty());
  EXPECT_EQ(stored(), meeting_);
  EXPECT_EQ(job_status(), "running");
  EXPECT_EQ(*state().processing_meeting.lock(), "other");
}

TEST_F(MeetingProcessing, FailuresLeaveTheMeetingRecordedWithItsReason) {
  // Setup runs before the meeting is stored and may clear its paths. The expected error and mix
  // path are worked out from the changed meeting.
  const struct {
    std::string name;
    std::function<void(Meeting&)> setup;
    std::function<std::string(const Meeting&)> error;
    std::function<std::optional<std::string>(const Meeting&)> stored_mix;
  } cases[] = {
      {"no audio",
       [](Meeting& m) { m.microphone_path = m.system_audio_path = ""; },
       [](const Meeting&) { return std::string(kMeetingAudioUnavailable); },
       [](const Meeting&) { return std::nullopt; }},
      {"system track only, no mix",
       [](Meeting& m) { m.microphone_path = ""; },
       [](const Meeting&) { return std::string(kNoAudioFolder); },
       [](const Meeting&) { return std::nullopt; }},
      {"imported mix gone",
       [](Meeting& m) {
         // Has to come before the paths are cleared, because the mix path is derived from the
         // microphone's.
         m.mixed_audio_path = mix_of(m).string();
         m.microphone_path = m.system_audio_path = "";
       },
       [](const Meeting&) { return std::string(kImportedAudioMissing); },
       // The stored path stays: the failure names no new one.
       [](const Meeting& m) { return m.mixed_audio_path; }},
      {"unrepairable track and no saved mix",
       [](Meeting& m) {
         // Ten bytes, too short for a WAV header, so there are no sizes to repair.
         write_bytes(m.microphone_path, "RIFFxxxxWA");
         write_wav_f32(m.system_audio_path, kTrackRate, silence(kTrackRate, 1));
       },
       [](const Meeting& m) { return fmt::format("Interrupted audio track {} has an incomplete WAV header",
                                                 m.microphone_path); },
       // The mix was never written, so no path to it is stored.
       [](const Meeting&) { return std::nullopt; }},
      {"silence",
       [](Meeting& m) {
         // Both tracks are readable, so the mix is built and its path kept although nothing is
         // heard in it.
         write_tracks(m, silence(kTrackRate, 3), silence(kTrackRate, 3));
       },
       [](const Meeting&) { return std::string(kNoSpeechFound); },
       [](const Meeting& m) { return fs::path(m.microphone_path).parent_path().append("meeting.wav").string(); }},
      {"one track unreadable, the other silent",
       [](Meeting& m) {
         // Not a RIFF file at all. The mix cannot be rebuilt from it, so the saved silent mix is
         // transcribed, and after that the tracks themselves are tried.
         write_bytes(m.microphone_path, std::string(100, 'x'));
         write_wav_f32(m.system_audio_path, kTrackRate, silence(kTrackRate, 3));
         write_wav_f32(mix_of(m), 16000, silence(16000, 3));
       },
       [](const Meeting&) {
         // Both reasons are reported: that nothing was heard, and why one of the tracks could not
         // be tried.
         return std::string(kNoSpeechFound) +
                " Source recovery failed: Failed to read meeting audio: The file is not a RIFF file";
       },
       [](const Meeting& m) { return fs::path(m.microphone_path).parent_path().append("meeting.wav").string(); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting meeting = new_meeting(fmt::format("f{}", ++n));
    c.setup(meeting);
    store(meeting);
    // The recorder is shared by all cases, so the events of the last one are dropped.
    recorder_.events.clear();

    auto result = process_meeting(meeting, state(), shell_, false);
    // The call succeeds even though processing failed: the failure is in the returned meeting.
    ASSERT_TRUE(result) << result.error();
    const Meeting after = stored(meeting.id);
    EXPECT_EQ(*result, after);
    EXPECT_EQ(after.status, "recorded");
    EXPECT_EQ(after.processing_error, c.error(meeting));
    EXPECT_EQ(after.mixed_audio_path, c.stored_mix(meeting));
    EXPECT_EQ(job_status(meeting.id), "failed | " + c.error(meeting));
    auto events = recorder_.snapshot();
    // Runs that got as far as loading the model end by unloading it.
    if (!events.empty() && events.back().name == "model-state-changed") events.pop_back();
    ASSERT_GE(events.size(), 2u);
    // The error event goes out before the changed meeting, so a listener has the reason first.
    EXPECT_EQ(events[events.size() - 2], failure_event("meeting-processing-error", meeting.id, c.error(meeting)));
    EXPECT_EQ(events.back(), (EmittedEvent{"meeting-state-changed", serialize_meeting(after)}));
    EXPECT_EQ(*state().processing_meeting.lock(), std::nullopt);
  }
}

TEST_F(MeetingProcessing, CrashedTrackIsRepairedAndHeardInTheMix) {
  auto microphone = silence(kTrackRate, 3);
  speak(microphone, kTrackRate, 1, 1.5, kHello);
  write_tracks(meeting_, microphone, silence(kTrackRate, 2));
  // The writer never got to set the sizes.
  std::string bytes = read_bytes(meeting_.microphone_path);
  // In the 44-byte header the RIFF size is at byte 4 and the data size at byte 40; both stay zero
  // when a recording is cut off.
  put_u32_at(bytes, 4, 0);
  put_u32_at(bytes, 40, 0);
  write_bytes(meeting_.microphone_path, bytes);

  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "ready");
  // The repair takes the size from the file itself: 3 s of 48,000 two-byte samples are 288,000
  // bytes.
  EXPECT_EQ(u32_at(read_bytes_prefix(meeting_.microphone_path, 44), 40), 3u * kTrackRate * 2);
  // The mix is as long as the longer track, 3 s, although the system track ends after 2.
  EXPECT_EQ(read_all_samples(mix()).size(), 3u * 16000);
  EXPECT_EQ(result->transcript.substr(0, 5), "hello");
}

TEST_F(MeetingProcessing, SavedMixIsKeptWhenATrackIsGoneAndRebuiltOtherwise) {
  const struct {
    std::string name;
    bool microphone_present;
    std::string transcript_start;
  } cases[] = {
      {"microphone track gone: the saved mix is transcribed", false, "world"},
      {"all three readable: the mix is rebuilt from the tracks", true, "hello"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting meeting = new_meeting(fmt::format("s{}", ++n));
    // The saved mix says "world" and the track "hello", so the first word of the transcript tells
    // which audio was heard.
    write_wav_f32(mix_of(meeting), 16000, words_at(16000, 3, {{1, kWorld}}));
    const std::string saved = read_bytes(mix_of(meeting));
    write_tracks(meeting, words_at(kTrackRate, 3, {{1, kHello}}), silence(kTrackRate, 3));
    if (!c.microphone_present) fs::remove(meeting.microphone_path);
    store(meeting);

    auto result = process_meeting(meeting, state(), shell_, false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "ready");
    EXPECT_EQ(result->transcript.substr(0, 5), c.transcript_start) << result->transcript;
    // The bytes must be the same when the track is gone and must differ when the mix was rebuilt.
    EXPECT_EQ(read_bytes(mix_of(meeting)) == saved, !c.microphone_present);
    EXPECT_EQ(fs::exists(meeting.microphone_path), c.microphone_present) << "a missing track is not recreated";
  }
}

// With a blank mix each track is transcribed by itself and the segments are merged by start time.
// Where two start together the microphone's comes first, as "hello" does before "world" at 0.
TEST_F(MeetingProcessing, BlankMixFallsBackToBothTracksMergedMicrophoneFirst) {
  LogCapture log;
  // The rebuild cannot create its partial file, so the saved (blank) mix is used.
  write_wav_f32(mix(), 16000, silence(16000, 25));
  const std::string saved = read_bytes(mix());
  // A folder with something in it stands where the partial file should go, so it can be neither
  // opened for writing nor removed as a single empty entry.
  fs::create_directories(partial_mix_path(mix()) / "keep");
  write_tracks(meeting_, words_at(kTrackRate, 25, {{1, kHello}}), words_at(kTrackRate, 25, {{2, kWorld}, {21, kWorld}}));

  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "ready");
  // The microphone is silent after 20 s, so its second window adds no segment. The last segment
  // ends at 25, the length of the tracks, and not at 40.
  const std::vector<TranscriptSegment> expected = {
      {.start_seconds = 0, .end_seconds = 20, .text = "hello", .speaker = std::nullopt},
      {.start_seconds = 0, .end_seconds = 20, .text = "world", .speaker = std::nullopt},
      {.start_seconds = 20, .end_seconds = 25, .text = "world", .speaker = std::nullopt}};
  EXPECT_EQ(stored_segments(), expected);
  EXPECT_EQ(result->transcript, "hello world world");
  EXPECT_EQ(read_bytes(mix()), saved);
  EXPECT_EQ(log.count("Keeping saved meeting mix after rebuild failed: Failed to create mixed meeting audio"), 1u);
  // Logged once for each of the two tracks.
  EXPECT_EQ(log.count("Mixed transcript was empty; trying an original audio track"), 2u);

  // The merged segments go out together, after the last window of the tracks.
  const auto events = recorder_.snapshot();
  std::vector<std::string> tail;
  for (const auto& e : events)
    if (e.name == "meeting-transcript-segment" || e.name == "meeting-processing-progress") tail.push_back(e.name);
  ASSERT_GE(tail.size(), 3u);
  // With no progress event among the last three, the page cannot get a merged segment before both
  // tracks are done.
  EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()),
            std::vector<std::string>(3, "meeting-transcript-segment"));
  EXPECT_EQ(std::count(tail.begin(), tail.end(), "meeting-transcript-segment"), 3);
  std::vector<EmittedEvent> segment_events = recorder_.named("meeting-transcript-segment");
  EXPECT_NE(segment_events[0].payload.find("hello"), std::string::npos);
}

TEST_F(MeetingProcessing, MemoryRefusalFailsTheRunAndTheRetryMayAllowLowMemory) {
  // Memory itself is plentiful, so the pressure level alone causes the refusal. The probe stays in
  // place for the retry, where only the allowance differs.
  state().engine->lock()->make_memory_probe = [] {
    return [] { return MemoryReading{kPlentyOfMemory, MemoryPressure::Warning}; };
  };
  write_tracks(meeting_, words_at(kTrackRate, 3, {{1, kHello}}), silence(kTrackRate, 3));

  auto refused = run(false);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, "recorded");
  EXPECT_EQ(refused->processing_error, kRefusalElevated);
  EXPECT_EQ(job_status(), "failed | " + kRefusalElevated);

  // The refusal put the meeting back to "recorded", so it is marked as processing again before the
  // retry.
  ASSERT_TRUE(mark_meeting_processing(library()->db, "m1"));
  auto retried = process_meeting(stored(), state(), shell_, true);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->status, "ready");
  EXPECT_EQ(retried->transcript, "hello");
}

// Audio is deleted only after the result has been stored. Two changes are therefore announced:
// first the ready meeting, then the same meeting without its audio.
TEST_F(MeetingProcessing, RetentionRightAfterProcessingSendsTheMeetingWithoutAudio) {
  state().settings.lock()->delete_audio_after_transcript = true;
  write_tracks(meeting_, words_at(kTrackRate, 3, {{1, kHello}}), silence(kTrackRate, 3));

  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "ready");
  // The two paths are cleared differently: the microphone's becomes an empty text, the mix's
  // becomes null.
  EXPECT_EQ(result->microphone_path, "");
  EXPECT_EQ(result->mixed_audio_path, std::nullopt);
  EXPECT_EQ(*result, stored());
  EXPECT_FALSE(fs::exists(meeting_.microphone_path));
  const auto changes = recorder_.named("meeting-state-changed");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_NE(changes[0].payload.find(R"("status":"ready")"), std::string::npos);
  EXPECT_EQ(changes[1].payload, serialize_meeting(*result));
}

TEST_F(MeetingProcessing, CancelDuringMixingKeepsTheEarlierMix) {
  write_wav_f32(mix(), 16000, words_at(16000, 3, {{1, kWorld}}));
  const std::string saved = read_bytes(mix());
  // 25 s make two chunks, so one is left when the cancel arrives.
  write_tracks(meeting_, words_at(kTrackRate, 25, {{1, kHello}}), silence(kTrackRate, 25));
  // The cancel command arrives once the first 20-second chunk is mixed.
  shell_ = shell_with([cancel = state().processing_cancel](std::string_view, std::string_view payload) {
    // The flag has to be set during the run, because a cancel from before it is ignored.
    if (payload.find(R"("phase":"mixing")") != std::string_view::npos) cancel->store(true);
  });

  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "recorded");
  EXPECT_EQ(result->processing_error, kProcessingCancelled);
  // The reason is what sets a cancelled job apart from a failed one; the meeting itself is
  // "recorded" in both cases.
  EXPECT_EQ(job_status(), "cancelled | " + std::string(kProcessingCancelled));
  EXPECT_EQ(recorder_.named("meeting-processing-cancelled"),
            std::vector<EmittedEvent>{failure_event("meeting-processing-cancelled", "m1", kProcessingCancelled)});
  EXPECT_TRUE(recorder_.named("meeting-processing-error").empty());
  EXPECT_EQ(read_bytes(mix()), saved);
  EXPECT_FALSE(fs::exists(partial_mix_path(mix())));
}

// The trigger refuses only updates of the transcript. Storing the result fails, while marking the
// meeting as failed still goes through.
TEST_F(MeetingProcessing, FailedStoreIsRolledBackAndTheMeetingMarkedFailed) {
  write_tracks(meeting_, words_at(kTrackRate, 3, {{1, kHello}}), silence(kTrackRate, 3));
  store(meeting_);
  // A segment from an earlier run. Finding it alone afterwards shows that neither the removal of
  // old segments nor the new ones survived.
  const TranscriptSegment earlier{.start_seconds = 0, .end_seconds = 3, .text = "earlier", .speaker = std::nullopt};
  insert_segment(library()->db, "m1", earlier);
  ASSERT_TRUE(library()->db.exec("CREATE TRIGGER refuse_result BEFORE UPDATE OF transcript ON meetings "
                                 "BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));

  auto result = process_meeting(meeting_, state(), shell_, false);
  // An error result this time, because the transcription worked and only its result could not be
  // saved.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "disk is full");
  const Meeting after = stored();
  EXPECT_EQ(after.status, "recorded");
  EXPECT_EQ(after.processing_error, "disk is full");
  // The mix was already finished on disk, so its path is kept for a later try.
  EXPECT_EQ(after.mixed_audio_path, mix().string());
  EXPECT_EQ(stored_segments(), std::vector<TranscriptSegment>{earlier}) << "the transaction was rolled back";
  EXPECT_EQ(job_status(), "failed | disk is full");
  const auto events = recorder_.snapshot();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3], failure_event("meeting-processing-error", "m1", "disk is full"));
  EXPECT_EQ(events[events.size() - 2], (EmittedEvent{"meeting-state-changed", serialize_meeting(after)}));
  EXPECT_EQ(events.back().name, "model-state-changed");
  EXPECT_EQ(*state().processing_meeting.lock(), std::nullopt);
}

TEST_F(MeetingProcessing, MeetingDeletedDuringTheRunFailsTheStore) {
  write_tracks(meeting_, words_at(kTrackRate, 3, {{1, kHello}}), silence(kTrackRate, 3));
  // The hook takes the library lock on the processing thread, so this works only while no event is
  // sent with that lock held.
  shell_ = shell_with([this](std::string_view name, std::string_view) {
    if (name == "meeting-transcript-segment") run_sql(library()->db, "DELETE FROM meetings WHERE id = 'm1'");
  });

  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(query_meeting(library()->db, "m1"));
  // With the row gone there is nothing to read back, so the event carries the meeting that was
  // handed in.
  const EmittedEvent as_passed_in{"meeting-state-changed", serialize_meeting(meeting_)};
  EXPECT_EQ(recorder_.named("meeting-state-changed"), std::vector<EmittedEvent>{as_passed_in});
}

// A path given by the caller is stored as it is, even if no such file exists. Without one the
// meeting's folder is searched for a mix, and if none is found the stored path stays.
TEST_F(MeetingProcessing, MarkProcessingFailedFindsTheMixInTheFolder) {
  const struct {
    std::string name;
    bool mix_on_disk;
    std::optional<std::string> given;
    std::optional<std::string> stored_before;
    std::optional<std::string> expected;  // "mix" stands for this meeting's meeting.wav
  } cases[] = {
      {"given path stored as given", false, "/elsewhere/meeting.wav", std::nullopt, "/elsewhere/meeting.wav"},
      {"mix with audio in the folder", true, std::nullopt, std::nullopt, "mix"},
      {"no mix: nothing stored", false, std::nullopt, std::nullopt, std::nullopt},
      {"no mix: the stored path stays", false, std::nullopt, "/old/meeting.wav", "/old/meeting.wav"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting meeting = new_meeting(fmt::format("k{}", ++n));
    meeting.mixed_audio_path = c.stored_before;
    if (c.mix_on_disk) write_wav_f32(mix_of(meeting), 16000, silence(16000, 1));
    store(meeting);
    // The cancel reason is passed in, which is why the job below ends as "cancelled" and not as
    // "failed".
    auto marked = mark_processing_failed(library()->db, meeting.id, kProcessingCancelled, c.given);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->status, "recorded");
    EXPECT_EQ(marked->processing_error, kProcessingCancelled);
    EXPECT_EQ(marked->mixed_audio_path, c.expected == "mix" ? std::optional(mix_of(meeting).string()) : c.expected);
    EXPECT_EQ(job_status(meeting.id), "cancelled | " + std::string(kProcessingCancelled));
  }
  // An unknown id gives no meeting back.
  EXPECT_FALSE(mark_processing_failed(library()->db, "missing", "x", std::nullopt));
}

}  // namespace
}  // namespace tovalmie
