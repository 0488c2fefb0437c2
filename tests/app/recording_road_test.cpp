// A meeting recorded, stopped and processed through the commands alone, on the private
// sound server with the generated test model, and the microphone test beside a
// recording. Calls go through the dispatcher the way the shells make them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <future>

#include "app/commands.h"
#include "app/recording_workers.h"
#include "app/startup.h"
#include "audio/mic_test.h"
#include "core/events.h"
#include "meeting/page_json.h"
#include "recording/track_repair.h"
#include "support/app_state.h"
#include "support/file_limits.h"
#include "support/recording_shell.h"
#include "support/sound_server_fixture.h"
#include "support/speech_models.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class RecordingRoad : public testing::SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    state_ = testing::make_app_state(data_.path());
    ASSERT_NE(state_, nullptr);
    state_->settings.lock()->recording_directory = (data_ / "recordings").string();
    testing::use_level_model(*state_->engine, data_ / "model");
    ASSERT_TRUE(register_commands(dispatcher_, CommandContext{.shell = shell_.shell(), .state = state_}));
  }
  void TearDown() override {
    EXPECT_TRUE(shutdown_runtime(runtime_, std::chrono::seconds(20)));
    for (auto& player : players_) player.wait();
  }

  CommandReply call(std::string name, json args = json::object()) {
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto future = answer->get_future();
    CommandMessage message{name, std::move(args), [answer](CommandReply reply) { answer->set_value(std::move(reply)); }};
    if (!invoke_handler(dispatcher_, std::move(message))) return std::unexpected("not registered");
    if (future.wait_for(120s) != std::future_status::ready) return std::unexpected("no answer");
    return future.get();
  }
  static json ok(const CommandReply& reply) {
    EXPECT_TRUE(reply) << reply.error();
    return reply ? json::parse(*reply) : json();
  }
  // The first state-changed event that no longer says "recording", once it comes.
  std::optional<json> wait_for_end() {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
      for (const auto& e : shell_.named(std::string(kMeetingStateChangedEvent)))
        if (json::parse(e.payload)["status"] != "recording") return json::parse(e.payload);
    }
    return std::nullopt;
  }

  testing::TempDir data_;
  std::shared_ptr<AppState> state_;
  testing::RecordingShell shell_;
  Runtime runtime_ = make_runtime();
  Dispatcher dispatcher_ = make_dispatcher(runtime_);
  std::vector<testing::SoundProcess> players_;
};

// Interleaved frames with the same sample in every channel.
std::vector<float> on_every_channel(const std::vector<float>& mono, std::uint16_t channels) {
  std::vector<float> out;
  out.reserve(mono.size() * channels);
  for (float x : mono) out.insert(out.end(), channels, x);
  return out;
}

TEST_F(RecordingRoad, StartLevelsStopReachesReadyWithTheEventsAndTrayInOrder) {
  const json started = ok(call("start_meeting_recording", {{"title", "Road"}, {"microphoneName", "Test Mic"}}));
  EXPECT_EQ(started["status"], "recording");
  const std::string id = started["id"];
  EXPECT_EQ(call("is_meeting_recording"), "true");

  // Before any sound: both tracks report health, neither has seen a signal.
  const json levels = ok(call("get_meeting_audio_levels"));
  for (const char* track : {"microphone_health", "system_health"}) {
    SCOPED_TRACE(track);
    ASSERT_TRUE(levels[track].is_object()) << levels;
    EXPECT_TRUE(levels[track]["signal_age_seconds"].is_null()) << levels;
    EXPECT_EQ(levels[track]["dropped_samples"], 0);
  }

  const std::uint32_t rate = testing::kTestMicRate;
  std::vector<float> voice(3 * rate, testing::kSilence);
  std::fill(voice.begin() + rate / 2, voice.begin() + rate * 3 / 2, testing::kHello);
  ASSERT_TRUE(server->wake_sink(testing::kSpeakersSink));
  auto mic = server->start_playing(testing::kMicFeedSink, on_every_channel(voice, testing::kTestMicChannels), rate,
                                   testing::kTestMicChannels);
  ASSERT_TRUE(mic) << mic.error();
  auto speakers = server->start_playing(
      testing::kSpeakersSink, testing::sine_wave(0.3f, 660.0, testing::kSpeakersRate, 3.0, 2), testing::kSpeakersRate, 2);
  ASSERT_TRUE(speakers) << speakers.error();
  EXPECT_EQ(mic->wait(), 0);
  EXPECT_EQ(speakers->wait(), 0);
  std::this_thread::sleep_for(300ms);
  const json heard = ok(call("get_meeting_audio_levels"));
  EXPECT_TRUE(heard["microphone_health"]["signal_age_seconds"].is_number()) << heard;
  EXPECT_TRUE(heard["system_health"]["signal_age_seconds"].is_number()) << heard;

  const json stopped = ok(call("stop_meeting_recording"));
  EXPECT_EQ(stopped["id"], id);
  EXPECT_EQ(stopped["status"], "ready") << stopped;
  EXPECT_NE(stopped["transcript"].get<std::string>().find("hello"), std::string::npos) << stopped;
  EXPECT_EQ(call("is_meeting_recording"), "false");
  EXPECT_TRUE(ok(call("get_recording_check", {{"id", id}}))["system"].is_object());

  // The page's view of the road, in order: the start, the stop's two phases, the
  // meeting handed to processing, processing's own events, the final meeting.
  std::vector<std::string> road;
  for (const auto& e : shell_.snapshot()) {
    if (e.name == kFinalizationProgressEvent) road.push_back(json::parse(e.payload)["phase"]);
    if (e.name == kMeetingStateChangedEvent) road.push_back(json::parse(e.payload)["status"]);
  }
  EXPECT_EQ(road, (std::vector<std::string>{"recording", std::string(kPhaseStoppingAudio),
                                            std::string(kPhasePreparingAudio), "processing", "ready"}));
  EXPECT_EQ(shell_.tray_changes(),
            (std::vector<TrayState>{TrayState::Recording, TrayState::Transcribing, TrayState::Idle}));
  EXPECT_FALSE(state_->recording_starting->load());
}

// A full disk during a recording (here the file size limit, which root meets too) ends
// it without anyone asking: the meeting is "interrupted" with the writer's text and
// keeps the audio written so far, the tray is idle again, and the page is told.
TEST_F(RecordingRoad, ATrackThatCannotBeWrittenEndsTheRecordingAndTellsThePage) {
  std::string id;
  std::optional<json> ended;
  {
    testing::FileSizeLimit full_disk(192 * 1024);  // about two seconds of a 48 kHz track
    const json started = ok(call("start_meeting_recording", {{"title", "Full disk"}}));
    id = started["id"];
    ended = wait_for_end();
  }

  ASSERT_TRUE(ended) << "the page was never told";
  EXPECT_EQ((*ended)["id"], id);
  EXPECT_EQ((*ended)["status"], "interrupted");
  // The writer's own text, whichever of its steps met the full disk first.
  EXPECT_NE((*ended)["processing_error"].get<std::string>().find("audio track: File too large (os error 27)"),
            std::string::npos)
      << *ended;
  EXPECT_EQ(call("is_meeting_recording"), "false");
  EXPECT_FALSE(state_->recording_starting->load());
  EXPECT_EQ(shell_.tray_changes(), (std::vector<TrayState>{TrayState::Recording, TrayState::Idle}));
  // What was written before the disk filled stays, repaired to play.
  for (const char* track : {"microphone_path", "system_audio_path"})
    EXPECT_GT(track_duration_seconds((*ended)[track].get<std::string>()), 1.0) << track;
  // The listing agrees, and a stop finds nothing left to stop.
  const json listed = ok(call("list_meetings"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "interrupted");
  EXPECT_EQ(call("stop_meeting_recording"), std::unexpected(std::string("No meeting is currently recording")));
}

// A full disk that holds the library too: the end cannot be stored, and the page is
// still told the recording ended, with the writer's text; the tray is idle and the next
// start repairs the row as after a crash.
TEST_F(RecordingRoad, ARecordingEndedOnAFullDiskReachesThePageWhenTheLibraryCannotStoreIt) {
  const json started = ok(call("start_meeting_recording", {{"title", "Full disk"}}));
  const std::string id = started["id"];
  std::optional<json> ended;
  {
    // Smaller than one page of the library's journal: no library write gets through.
    testing::FileSizeLimit full_disk(4096);
    ended = wait_for_end();
    ASSERT_TRUE(ended) << "the page was never told";
    EXPECT_EQ((*ended)["id"], id);
    EXPECT_EQ((*ended)["status"], "interrupted");
    EXPECT_TRUE((*ended)["ended_at"].is_string()) << *ended;
    EXPECT_NE((*ended)["processing_error"].get<std::string>().find("audio track: File too large (os error 27)"),
              std::string::npos)
        << *ended;
    EXPECT_EQ(call("is_meeting_recording"), "false");
    EXPECT_EQ(shell_.tray_changes(), (std::vector<TrayState>{TrayState::Recording, TrayState::Idle}));
    // The library really could not take the end.
    const json listed = ok(call("list_meetings"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"], "recording");
  }

  // The next start: the row repaired like one a crash left, with the audio written.
  {
    auto library = state_->library.lock();
    recover_interrupted_meetings(library->db, now_utc());
  }
  const json listed = ok(call("list_meetings"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "interrupted");
  EXPECT_EQ(listed[0]["processing_error"], std::string(kRecoveredRecordingText));
}

TEST_F(RecordingRoad, MicrophoneTestIsReplacedRefusedDuringARecordingAndStoppedByItsStart) {
  EXPECT_EQ(call("start_mic_test", {{"microphoneName", nullptr}}), "null");
  EXPECT_EQ(server->client_record_streams(), 1);
  EXPECT_EQ(call("start_mic_test", {{"microphoneName", "Test Mic"}}), "null");
  EXPECT_EQ(server->client_record_streams(), 1) << "the second test replaced the first";
  auto tone = server->start_playing(testing::kMicFeedSink,
                                    testing::sine_wave(0.5f, 440.0, testing::kTestMicRate, 1.0, testing::kTestMicChannels),
                                    testing::kTestMicRate, testing::kTestMicChannels);
  ASSERT_TRUE(tone) << tone.error();
  double loudest = 0;
  while (::waitpid(tone->pid, nullptr, WNOHANG) == 0) {
    loudest = std::max(loudest, ok(call("get_mic_test_level")).get<double>());
    std::this_thread::sleep_for(20ms);
  }
  tone->pid = -1;
  EXPECT_NEAR(loudest, 0.354, 0.02) << "the level follows what the test hears";
  EXPECT_EQ(call("start_mic_test", {{"microphoneName", "No Such Mic"}}),
            std::unexpected(std::string("Microphone 'No Such Mic' is no longer available")));
  EXPECT_TRUE(state_->mic_test.lock()->has_value()) << "a failed start leaves the running test";

  // A recording start stops the test; a test cannot start while it records.
  const json started = ok(call("start_meeting_recording", {{"title", ""}}));
  EXPECT_FALSE(state_->mic_test.lock()->has_value());
  EXPECT_TRUE(started["title"].get<std::string>().starts_with("Meeting · ")) << started;
  EXPECT_EQ(call("start_mic_test", json::object()), std::unexpected(std::string(kMeetingBeingRecorded)));
  EXPECT_FALSE(state_->mic_test.lock()->has_value());
  EXPECT_EQ(call("get_mic_test_level"), "0.0");

  // The meeting has no speech: it ends "recorded" with the reason, not as an error.
  const json stopped = ok(call("stop_meeting_recording"));
  EXPECT_EQ(stopped["status"], "recorded") << stopped;
  EXPECT_EQ(call("stop_mic_test"), "null");
}

}  // namespace
}  // namespace tovalmie
