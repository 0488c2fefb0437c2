// One meeting from the microphone to the stored transcript: a recording on the private
// sound server, its stop, and processing with the level-driven test model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "meeting/records.h"
#include "processing/processing.h"
#include "recording/recording_session.h"
#include "support/app_state.h"
#include "support/recording_shell.h"
#include "support/sound_server_fixture.h"
#include "support/speech_models.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Interleaved frames with the same sample in every channel.
std::vector<float> on_every_channel(const std::vector<float>& mono, std::uint16_t channels) {
  // Each sample is appended once per channel, so {a, b} on two channels becomes {a, a, b, b}.
  std::vector<float> out;
  out.reserve(mono.size() * channels);
  for (float x : mono) out.insert(out.end(), channels, x);
  return out;
}

using RecordingToTranscript = testing::SoundServerTest;

TEST_F(RecordingToTranscript, RecordedSpeechIsStoppedAndProcessedIntoAReadyMeeting) {
  testing::TempDir data;
  auto state = testing::make_app_state(data.path());
  ASSERT_NE(state, nullptr);
  testing::use_level_model(*state->engine, data / "model");
  testing::RecordingShell recorder;

  // Declared outside the block because the queries at the end need it, while the library guard has
  // to go at the closing brace: the stop below locks the library again.
  std::string id;
  {
    auto library = state->library.lock();
    auto started = start_recording_session(*library, "Planning", std::nullopt, (data / "rec").string());
    ASSERT_TRUE(started) << started.error();
    id = started->id;
  }
  // A second of speech-level blocks on the microphone, a tone from the speakers after it.
  const std::uint32_t mic_rate = testing::kTestMicRate;
  std::vector<float> voice(3 * mic_rate, testing::kSilence);
  // The voice level fills 0.5 s to 1.5 s of the three-second buffer. The tone below starts at 2 s
  // of its own buffer, which leaves half a second between the two sounds.
  std::fill(voice.begin() + mic_rate / 2, voice.begin() + mic_rate * 3 / 2, testing::kHello);
  const std::uint32_t speakers_rate = testing::kSpeakersRate;
  std::vector<float> tone(3 * speakers_rate, 0.0f);
  for (std::size_t i = 2 * speakers_rate; i < tone.size(); ++i)
    tone[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 660.0 * i / speakers_rate));
  ASSERT_TRUE(server->wake_sink(testing::kSpeakersSink));
  auto mic = server->start_playing(testing::kMicFeedSink, on_every_channel(voice, testing::kTestMicChannels), mic_rate,
                                   testing::kTestMicChannels);
  ASSERT_TRUE(mic) << mic.error();
  // Started before the microphone feed is waited for, so both tracks are fed during the same
  // recording.
  auto speakers = server->start_playing(testing::kSpeakersSink, on_every_channel(tone, 2), speakers_rate, 2);
  ASSERT_TRUE(speakers) << speakers.error();
  EXPECT_EQ(mic->wait(), 0);
  EXPECT_EQ(speakers->wait(), 0);
  // Both playbacks have ended here; audio still on its way to the recorder gets 200 ms before the
  // stop.
  std::this_thread::sleep_for(200ms);

  // The guard lives only inside the lambda, so the library is unlocked again before processing
  // receives the whole state.
  std::expected<Meeting, std::string> stopped = [&] {
    auto library = state->library.lock();
    return stop_recording_session(*library);
  }();
  ASSERT_TRUE(stopped) << stopped.error();
  auto processed = process_meeting(*stopped, *state, recorder.shell(), false);
  ASSERT_TRUE(processed) << processed.error();

  EXPECT_EQ(processed->status, "ready") << processed->processing_error.value_or("");
  EXPECT_NE(processed->transcript.find("hello"), std::string::npos) << processed->transcript;
  EXPECT_FALSE(processed->summary.empty());
  {
    auto library = state->library.lock();
    EXPECT_EQ(query_meeting(library->db, id), *processed);
    // A failed query becomes an empty list, so it fails this check just as a meeting without
    // stored segments does.
    EXPECT_FALSE(query_transcript_segments(library->db, id).value_or(std::vector<TranscriptSegment>{}).empty());
  }
  const fs::path folder = fs::path(processed->microphone_path).parent_path();
  EXPECT_TRUE(fs::exists(folder / "meeting.wav"));
  EXPECT_TRUE(fs::exists(folder / "transcript.txt"));

  const auto events = recorder.snapshot();
  // Guards the size() - 2 below, which would wrap round on the unsigned size if fewer than two
  // events had arrived.
  ASSERT_GE(events.size(), 2u);
  EXPECT_FALSE(recorder.named("meeting-transcript-segment").empty());
  // Counted from the end because the number of earlier events is not fixed here: the ready state
  // comes first, then the model's unload as the very last event.
  EXPECT_EQ(events[events.size() - 2].name, "meeting-state-changed");
  EXPECT_NE(events[events.size() - 2].payload.find(R"("status":"ready")"), std::string::npos);
  EXPECT_EQ(events.back(), (testing::EmittedEvent{"model-state-changed",
                                                  R"({"reason":"meeting_complete","state":"unloaded"})"}));
}

}  // namespace
}  // namespace tovalmie
