/*
 * Checks how a meeting's audio file is turned into transcript segments one 20-second window at a
 * time, and how segments are put in order. A fixture owns the meeting, the engine holder, the
 * event recorder and two atomic flags, and hands them to each run through a context. Tests write a
 * WAV file, run the transcription, then compare the returned segments with the exact sequence of
 * emitted events. Flags flipped from another thread or from inside an event callback steer a run
 * while it is under way. The sorting tests at the end need no fixture.
 */
#include "processing/windowed_transcription.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "audio/resampling.h"
#include "processing/processing_progress.h"
#include "support/meeting_rows.h"
#include "support/recording_shell.h"
#include "support/speech_models.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Payloads are compared as exact text, so seconds carry one decimal: 20 becomes 20.0. The default
// total is the fixture meeting's 45 seconds.
EmittedEvent progress(std::string_view phase, double processed, double total = 45) {
  return {"meeting-processing-progress",
          fmt::format(R"({{"meetingId":"m1","phase":"{}","processedSeconds":{:.1f},"totalSeconds":{:.1f}}})", phase,
                      processed, total)};
}

// The keys inside the segment are in alphabetical order, so the end is formatted before the start,
// the reverse of the parameters. The text goes in unescaped, so it must hold no quotes or
// backslashes.
EmittedEvent segment_event(double start, double end, std::string_view text) {
  return {"meeting-transcript-segment",
          fmt::format(R"({{"meetingId":"m1","segment":{{"end_seconds":{:.1f},"speaker":null,"start_seconds":{:.1f},)"
                      R"("text":"{}"}}}})",
                      end, start, text)};
}

TranscriptSegment segment(double start, double end, std::string text) {
  return {.start_seconds = start, .end_seconds = end, .text = std::move(text), .speaker = std::nullopt};
}

// An empty part is found in every payload, so passing "" counts by event name alone.
std::size_t count_named(const std::vector<EmittedEvent>& events, std::string_view name, std::string_view part) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const EmittedEvent& e) {
    return e.name == name && e.payload.find(part) != std::string::npos;
  }));
}

// A 45-second meeting in a temporary folder, the level model behind an engine holder
// that sees plenty of memory, and a shell that records every event.
class WindowedTranscription : public ::testing::Test {
 protected:
  WindowedTranscription() {
    place_level_model(tmp_ / "model");
    auto engine = engine_.lock();
    engine->model_dir = (tmp_ / "model").string();
    // Each call builds a probe with a counter of its own, so every probe starts at the normal
    // reading however many were made before it.
    engine->make_memory_probe = [] { return scripted_probe({kNormalMemory}, std::make_shared<std::atomic<int>>(0)); };
    meeting_ = meeting_lasting("m1", 45);
    meeting_.microphone_path = (tmp_ / "microphone.wav").string();
    meeting_.system_audio_path = (tmp_ / "system-audio.wav").string();
  }

  ProcessingContext context() { return context_with(shell_); }
  // The flags must reach the run by reference: tests change them after the context is built and
  // expect the run to notice. A shell passed in here should therefore also outlive the context.
  ProcessingContext context_with(const Shell& shell) {
    return ProcessingContext{.meeting = meeting_,
                             .shell = shell,
                             .engine = engine_,
                             .processing_cancel = cancel_,
                             .recording_starting = recording_,
                             .allow_low_memory = false,
                             .mix_path = mix(),
                             .sources_used = false};
  }
  // Only a path; each test writes the file itself, or leaves it absent.
  fs::path mix() const { return tmp_ / "meeting.wav"; }
  bool model_loaded() { return engine_.lock()->loaded_engine.has_value(); }

  // Hello at 1 s, world at 25 s and привет at 44 s of a 45-second 16 kHz mix.
  void write_spoken_mix() {
    // One word falls in each window: 1 s in 0 to 20, 25 s in 20 to 40, and 44 s in the short one
    // from 40 to 45.
    write_wav_f32(mix(), 16000, words_at(16000, 45, {{1, kHello}, {25, kWorld}, {44, kPrivet}}));
  }

  // Declaration order matters: the shell is made from the recorder, so the recorder must come
  // first, and the folder, declared first, is destroyed after everything else.
  TempDir tmp_;
  Meeting meeting_;
  RecordingShell recorder_;
  Shell shell_ = recorder_.shell();
  Guarded<TranscriptionManager> engine_;
  std::atomic<bool> cancel_{false}, recording_{false};
};

TEST_F(WindowedTranscription, MixInTwentySecondWindowsStreamsEachSegment) {
  write_spoken_mix();
  auto ctx = context();
  auto segments = transcribe_audio_file(ctx, mix());
  ASSERT_TRUE(segments) << segments.error();
  // Segment times are the bounds of the window, not the place of the word: hello is spoken at 1 s
  // but reported as 0 to 20.
  EXPECT_EQ(*segments, (std::vector<TranscriptSegment>{segment(0, 20, "hello"), segment(20, 40, "world"),
                                                       segment(40, 45, "привет")}));
  // The last window is 5 s; its progress of 60 is capped by the 45-second duration.
  EXPECT_EQ(recorder_.snapshot(),
            (std::vector<EmittedEvent>{progress("transcribing", 0), segment_event(0, 20, "hello"),
                                       progress("transcribing", 20), segment_event(20, 40, "world"),
                                       progress("transcribing", 40), segment_event(40, 45, "привет"),
                                       progress("transcribing", 45)}));
  EXPECT_FALSE(ctx.sources_used);
  EXPECT_TRUE(model_loaded()) << "the engine stays loaded for the caller to unload";
}

TEST_F(WindowedTranscription, SourceTrackAtItsOwnRateSendsNoSegmentsAndBlankWindowsLeaveGaps) {
  // 25 s at 48 kHz: a silent first window, then world at 21 s.
  write_wav_f32(meeting_.microphone_path, 48000, words_at(48000, 25, {{21, kWorld}}));
  auto ctx = context();
  auto segments = transcribe_audio_file(ctx, meeting_.microphone_path);
  ASSERT_TRUE(segments) << segments.error();
  // World at 21 s lies in the second window, which ends with the file at 25 s. The silent first
  // window adds no segment, yet its progress is still sent.
  EXPECT_EQ(*segments, (std::vector<TranscriptSegment>{segment(20, 25, "world")}));
  // The last progress is two windows of 20 s, so 40, although the file has only 25 s: the cap is
  // the meeting's 45-second duration, not the file's length.
  EXPECT_EQ(recorder_.snapshot(),
            (std::vector<EmittedEvent>{progress("transcribing_sources", 0), progress("transcribing_sources", 20),
                                       progress("transcribing_sources", 40)}));
  EXPECT_TRUE(ctx.sources_used);
}

TEST_F(WindowedTranscription, PhaseAndSourcesUsedFollowTheFilesRole) {
  const fs::path other = tmp_ / "imported.wav";
  // The phase and the flag are decided separately. A microphone track that is also the stored mix
  // reports the mix phase yet still counts as a source, and a doubled separator must not hide that
  // a file is a track.
  const struct {
    std::string name;
    fs::path file;
    std::optional<std::string> stored_mix;
    std::string phase;
    bool sources_used;
  } cases[] = {
      {"the run's mix", mix(), std::nullopt, "transcribing", false},
      {"the stored mix", mix(), mix().string(), "transcribing", false},
      {"the microphone track", meeting_.microphone_path, std::nullopt, "transcribing_sources", true},
      {"the system track", meeting_.system_audio_path, mix().string(), "transcribing_sources", true},
      {"a track named with a doubled separator", tmp_.path().string() + "//microphone.wav", std::nullopt,
       "transcribing_sources", true},
      {"a stored mix that is the microphone track", meeting_.microphone_path, meeting_.microphone_path,
       "transcribing", true},
      {"a file that is neither", other, std::nullopt, "transcribing", true},
  };
  // All four files must exist, since a missing one is an error; with no samples there are no
  // windows to transcribe.
  for (const fs::path& file : {mix(), fs::path(meeting_.microphone_path), fs::path(meeting_.system_audio_path), other})
    write_wav(file, 16000, std::vector<std::int16_t>{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    meeting_.mixed_audio_path = c.stored_mix;
    recorder_.events.clear();
    // A new context for each case starts with the flag false, so a true left by an earlier case
    // cannot leak in.
    auto ctx = context();
    auto segments = transcribe_audio_file(ctx, c.file);
    ASSERT_TRUE(segments) << segments.error();
    EXPECT_TRUE(segments->empty());
    // A file of no samples gets only the opening progress.
    EXPECT_EQ(recorder_.snapshot(), std::vector<EmittedEvent>{progress(c.phase, 0)});
    EXPECT_EQ(ctx.sources_used, c.sources_used);
  }
}

TEST_F(WindowedTranscription, SourcesUsedIsNeverClearedDuringARun) {
  write_wav(mix(), 16000, std::vector<std::int16_t>{});
  write_wav(meeting_.microphone_path, 16000, std::vector<std::int16_t>{});
  auto ctx = context();
  ASSERT_TRUE(transcribe_audio_file(ctx, meeting_.microphone_path));
  // The mix on its own would leave the flag false, so this second run on the same context shows
  // that it does not overwrite the true set by the track.
  ASSERT_TRUE(transcribe_audio_file(ctx, mix()));
  EXPECT_TRUE(ctx.sources_used);
}

TEST_F(WindowedTranscription, OnePausedEventWhileARecordingRuns) {
  write_spoken_mix();
  recording_ = true;
  std::thread stop([&] {
    // The pause spans about three polls, so a run that announced it at each look would send more
    // than one event.
    std::this_thread::sleep_for(kPausePollInterval * 3);
    recording_ = false;
  });
  auto ctx = context();
  auto segments = transcribe_audio_file(ctx, mix());
  // Joined before the first assertion that can return early: destroying a std::thread that is
  // still joinable ends the whole process.
  stop.join();
  ASSERT_TRUE(segments) << segments.error();
  EXPECT_EQ(segments->size(), 3u);
  const auto events = recorder_.snapshot();
  EXPECT_EQ(count_named(events, "meeting-processing-progress", R"("phase":"paused")"), 1u);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], progress("transcribing", 0));
  // Written out instead of using the helper, because the paused event carries its processed
  // seconds as 0, not 0.0.
  EXPECT_EQ(events[1].payload, R"({"meetingId":"m1","phase":"paused","processedSeconds":0,"totalSeconds":45.0})");
}

TEST_F(WindowedTranscription, ACancelDuringThePauseEndsItBeforeTheModelLoads) {
  write_spoken_mix();
  recording_ = true;
  // The user cancels after two looks at the flags. The recording ends 5 s later in any
  // case, so a wait that missed the cancel still returns.
  auto user = std::jthread([this](std::stop_token stop) {
    std::this_thread::sleep_for(kPausePollInterval * 2);
    cancel_ = true;
    // Up to 500 naps of 10 ms make the 5 seconds, and a stop request ends them within about one
    // nap.
    for (int i = 0; i < 500 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    recording_ = false;
  });
  auto ctx = context();
  const auto started = std::chrono::steady_clock::now();
  auto segments = transcribe_audio_file(ctx, mix());
  const auto waited = std::chrono::steady_clock::now() - started;
  // Lets the helper thread leave its loop now, so the join in its destructor does not sit out the
  // rest of the 5 seconds.
  user.request_stop();
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error(), "Meeting processing was cancelled");
  // The limit lies well below the 5-second fallback, so a wait that ended only because the
  // recording did would fail here.
  EXPECT_LT(waited, std::chrono::seconds(2)) << "the wait ends at its first look after the cancel";
  EXPECT_FALSE(model_loaded());
  EXPECT_EQ(count_named(recorder_.snapshot(), "meeting-transcript-segment", ""), 0u);
}

TEST_F(WindowedTranscription, ACancelStopsAfterTheWindowUnderWay) {
  write_spoken_mix();
  // The page's cancel arrives as the first segment is shown.
  Shell cancelling = recorder_.shell();
  // The capture copies the original callback before the assignment replaces it, so the wrapper
  // calls the recorder and not itself. The flag is set first, but the event is still forwarded and
  // recorded.
  cancelling.emit = [this, inner = cancelling.emit](std::string_view name, std::string_view payload) {
    if (name == kTranscriptSegmentEvent) cancel_ = true;
    return inner(name, payload);
  };
  auto run = context_with(cancelling);
  auto segments = transcribe_audio_file(run, mix());
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error(), "Meeting processing was cancelled");
  // The first window completes with its progress of 20 even though the cancel came during its
  // segment event; the window holding world never yields a segment.
  EXPECT_EQ(recorder_.snapshot(), (std::vector<EmittedEvent>{progress("transcribing", 0),
                                                             segment_event(0, 20, "hello"),
                                                             progress("transcribing", 20)}));
}

TEST_F(WindowedTranscription, ACancelBeforeTheStartLoadsNothing) {
  write_spoken_mix();
  cancel_ = true;
  auto ctx = context();
  auto segments = transcribe_audio_file(ctx, mix());
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error(), "Meeting processing was cancelled");
  // The opening progress goes out before the cancel is looked at, so it is the one event even
  // here.
  EXPECT_EQ(recorder_.snapshot(), std::vector<EmittedEvent>{progress("transcribing", 0)});
  EXPECT_FALSE(model_loaded());
}

TEST_F(WindowedTranscription, FailuresBeforeTheFirstWindow) {
  write_spoken_mix();
  {
    SCOPED_TRACE("a missing file, before the model is loaded");
    auto ctx = context();
    auto segments = transcribe_audio_file(ctx, tmp_ / "gone.wav");
    ASSERT_FALSE(segments);
    EXPECT_EQ(segments.error(), "Failed to read meeting audio: No such file or directory (os error 2)");
    EXPECT_FALSE(model_loaded());
  }
  {
    SCOPED_TRACE("no model configured: the holder's own text");
    // The temporary guard is released at the end of this statement, before the run needs the
    // engine.
    engine_.lock()->model_dir.clear();
    recorder_.events.clear();
    auto ctx = context();
    auto segments = transcribe_audio_file(ctx, mix());
    ASSERT_FALSE(segments);
    // The holder's text comes through without a prefix, unlike a refusal during inference, which
    // is wrapped.
    EXPECT_EQ(segments.error(), kNoModelPath);
    EXPECT_EQ(recorder_.snapshot(), std::vector<EmittedEvent>{progress("transcribing", 0)});
  }
}

TEST_F(WindowedTranscription, AMemoryRefusalMidwayDropsTheSegmentsAndKeepsItsWording) {
  write_spoken_mix();
  // Probes in turn: the load, the first window, then critical pressure.
  auto made = std::make_shared<std::atomic<int>>(0);
  engine_.lock()->make_memory_probe = [made] {
    // The counter gives 0 to the load and 1 to the first window, both normal; the second window's
    // probe gets 2 and is critical. The reading is fixed when the probe is made, so asking one
    // probe again does not advance the script.
    const MemoryReading reading = made->fetch_add(1) < 2 ? kNormalMemory : kCriticalMemory;
    return MemoryProbe([reading] { return reading; });
  };
  auto ctx = context();
  auto segments = transcribe_audio_file(ctx, mix());
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error(), "Parakeet transcription failed: inference error: " + kRefusalCritical);
  // Hello had already been sent as an event, but the caller receives only the error, not the
  // segments gathered so far.
  EXPECT_EQ(recorder_.snapshot(), (std::vector<EmittedEvent>{progress("transcribing", 0),
                                                             segment_event(0, 20, "hello"),
                                                             progress("transcribing", 20)}));
  EXPECT_FALSE(model_loaded()) << "a refusal unloads the model";
}

TEST(StableSortSegments, TotalOrderOfStartsAndEqualStartsKeepTheirOrder) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A plain less-than would not do for these rows: it treats -0.0 and 0.0 as equal, which would
  // keep zero first, and it gives NaN no consistent place.
  const struct {
    std::string name;
    std::vector<std::pair<double, std::string>> in;
    std::vector<std::string> out;  // texts in the sorted order
  } cases[] = {
      {"microphone first at equal starts", {{0, "mic 0"}, {0, "sys 0"}, {20, "mic 20"}, {10, "sys 10"}},
       {"mic 0", "sys 0", "sys 10", "mic 20"}},
      {"-0.0 before 0.0", {{0.0, "zero"}, {-0.0, "minus zero"}}, {"minus zero", "zero"}},
      {"NaNs at the ends by sign", {{kNaN, "nan"}, {5, "five"}, {-kInf, "-inf"}, {-kNaN, "-nan"}, {kInf, "inf"}},
       {"-nan", "-inf", "five", "inf", "nan"}},
      {"one segment", {{3, "only"}}, {"only"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TranscriptSegment> segments;
    // The end is just start plus one; the text is the label that shows where each segment went,
    // even when starts are equal or NaN.
    for (const auto& [start, text] : c.in) segments.push_back(segment(start, start + 1, text));
    stable_sort_segments(segments);
    std::vector<std::string> texts;
    for (const auto& s : segments) texts.push_back(s.text);
    EXPECT_EQ(texts, c.out);
  }
}

}  // namespace
}  // namespace tovalmie
