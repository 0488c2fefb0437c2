// `tovalmie --serve` recording a meeting the way the page does, over the bridge's
// WebSocket, on the private sound server with the generated test model installed:
// start, speak, stop, read the transcript; and a served recording killed with SIGKILL,
// found "interrupted" with its audio by the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>

#include "app/serve.h"
#include "bridge/bridge_harness.h"
#include "recording/track_repair.h"
#include "support/child_process.h"
#include "support/sound_server_fixture.h"
#include "support/speech_models.h"
#include "app/update_checker.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/version.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kProgram = TOVALMIE_BINARY_DIR "/tovalmie";

// Interleaved frames with the same sample in every channel.
std::vector<float> on_every_channel(const std::vector<float>& mono, std::uint16_t channels) {
  // For example, the samples 0.1, 0.2 on two channels become 0.1, 0.1, 0.2, 0.2.
  std::vector<float> out;
  out.reserve(mono.size() * channels);
  for (float x : mono) out.insert(out.end(), channels, x);
  return out;
}

// Runs the built program against a home folder inside tmp. SetUp fills that folder, serve() starts
// the program and connects, call() exchanges frames with it, and play_speech() gives it something
// to record.
class ServedRecording : public testing::SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    const fs::path data = home() / ".local/share/tovalmie";
    fs::create_directories(data);
    // An update check made just now, so that the program asks no outside server.
    ASSERT_TRUE(write_file(data / std::string(kUpdateCacheFileName),
                           update_cache_text(UpdateCache{.latest_version = std::string(kAppVersion),
                                                         .description = std::nullopt,
                                                         .last_checked = static_cast<std::uint64_t>(std::time(nullptr))})));
    // The default model's folder holds the generated level-driven model.
    testing::place_level_model(home() / ".local/share/palvork/models/parakeet-v3-int8");
    // The folder for the bridge files, made before any program is started.
    fs::create_directories(tmp / "run");
  }

  fs::path home() const { return tmp / "home"; }

  // Members are destroyed in reverse order, so the socket goes before the program it is connected
  // to.
  struct Served {
    std::unique_ptr<testing::ChildProcess> program;
    testing::SocketClient client;
  };

  // Starts the program and connects to its page socket.
  void serve(Served& served, const std::string& output_name) {
    // The name keeps launches apart. A killed program cannot remove its bridge file, and the next
    // launch must not take that old port and key for its own.
    const fs::path bridge_file = tmp / "run" / (output_name + ".json");
    // The two XDG variables are given no value, so that the program uses the folders under HOME
    // that SetUp prepared.
    served.program = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{kProgram, "--serve"},
        std::vector<testing::EnvChange>{{"HOME", home().string()},
                                        {"XDG_DATA_HOME", std::nullopt},
                                        {"XDG_STATE_HOME", std::nullopt},
                                        {std::string(kBridgeFileVariable), bridge_file.string()}},
        tmp / (output_name + ".txt"));
    ASSERT_TRUE(served.program->started());
    std::optional<json> bridge;
    // Looks every 20 ms for up to 20 seconds, and gives up early when the program has ended. A
    // file that does not parse yet counts as not written, so a half-written one is simply read
    // again.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !bridge && served.program->running() && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
      if (auto text = read_file(bridge_file))
        if (auto value = parse_json_value(*text)) bridge = *value;
    // An ASSERT leaves only this method, so the tests wrap serve() in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(bridge) << served.program->output();
    const auto port = (*bridge)["port"].get<std::uint16_t>();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The cookie's name contains the port: for port 40123 it is tovalmie_40123, with the token as
    // its value.
    const std::string cookie = "tovalmie_" + std::to_string(port) + "=" + (*bridge)["token"].get<std::string>();
    ASSERT_EQ(served.client.connect("ws://" + host + "/ws", "http://" + host, cookie), "");
  }

  // Sends one call and returns its reply frame; event frames met on the way go to `events`.
  json call(testing::SocketClient& client, const std::string& cmd, json args = json::object(),
            std::chrono::seconds limit = 60s) {
    const int id = ++calls_;
    client.send(to_json(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}));
    // The limit is checked between frames, and each wait lasts up to a second, so a call may
    // overrun its limit by about that much.
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      auto frame = client.next(1s);
      if (!frame) continue;
      json value = json::parse(*frame);
      if (value.contains("event")) {
        events.push_back(value);
        continue;
      }
      // A reply with another id, such as a late one to a call that timed out, is dropped and the
      // wait goes on.
      if (value["id"] == id) return value;
    }
    // Records a failure without ending the test. The caller gets an empty object, so it should
    // look for "ok" before relying on it.
    ADD_FAILURE() << "no reply to " << cmd;
    return json::object();
  }

  // Speech-level blocks on the microphone for `seconds`, a tone from the speakers.
  void play_speech(double seconds) {
    ASSERT_TRUE(server->wake_sink(testing::kSpeakersSink));
    const std::uint32_t rate = testing::kTestMicRate;
    std::vector<float> voice(static_cast<std::size_t>(seconds * rate), testing::kSilence);
    // Speech fills the second from 0.5 to 1.5, with silence around it. At a rate of 16000, say,
    // that is samples 8000 up to 24000. The range is not checked against the buffer, so `seconds`
    // must be at least 1.5.
    std::fill(voice.begin() + rate / 2, voice.begin() + rate * 3 / 2, testing::kHello);
    auto mic = server->start_playing(testing::kMicFeedSink, on_every_channel(voice, testing::kTestMicChannels), rate,
                                     testing::kTestMicChannels);
    ASSERT_TRUE(mic) << mic.error();
    auto speakers = server->start_playing(testing::kSpeakersSink,
                                          testing::sine_wave(0.3f, 660.0, testing::kSpeakersRate, seconds, 2),
                                          testing::kSpeakersRate, 2);
    ASSERT_TRUE(speakers) << speakers.error();
    // Kept in the fixture because the sound goes on after this method returns, while the test
    // records it.
    players_.push_back(std::move(*mic));
    players_.push_back(std::move(*speakers));
  }

  void TearDown() override {
    // gtest runs this also after a failed test, and before the fixture's members are destroyed, so
    // the players end while the sound server still exists.
    for (auto& player : players_) player.wait();
  }

  testing::TempDir tmp;
  // Collects over all calls of a test in order of arrival. Events are read only while call() waits
  // for a reply.
  std::vector<json> events;
  std::vector<testing::SoundProcess> players_;
  int calls_ = 0;
};

TEST_F(ServedRecording, StartSpeakStopAndReadTheTranscript) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(serve(served, "serve"));
  auto& client = served.client;

  // The blanks around the title are there to be trimmed: the reply must hold "Served call".
  const json started = call(client, "start_meeting_recording", {{"title", "  Served call  "}, {"microphoneName", nullptr}});
  ASSERT_TRUE(started.contains("ok")) << started;
  EXPECT_EQ(started["ok"]["status"], "recording");
  EXPECT_EQ(started["ok"]["title"], "Served call");
  const std::string id = started["ok"]["id"];
  EXPECT_EQ(call(client, "is_meeting_recording")["ok"], true);
  ASSERT_NO_FATAL_FAILURE(play_speech(3.0));
  // Half a second longer than the three seconds of sound, so the speech is in the recording before
  // the stop.
  std::this_thread::sleep_for(3500ms);

  // The reply to a stop comes after the transcription, as its status shows, hence the longer
  // limit.
  json stopped = call(client, "stop_meeting_recording", json::object(), 120s);
  ASSERT_TRUE(stopped.contains("ok")) << stopped;
  // The program reads this machine's real memory: on a crowded machine the first run
  // may be refused, which the page answers with "Load model anyway".
  if (stopped["ok"]["status"] == "recorded" &&
      stopped["ok"]["processing_error"].get<std::string>().find("memory") != std::string::npos)
    stopped = call(client, "retry_meeting_processing", {{"id", id}, {"allowLowMemory", true}}, 120s);
  EXPECT_EQ(stopped["ok"]["status"], "ready") << stopped;
  const json segments = call(client, "get_meeting_transcript_segments", {{"id", id}});
  ASSERT_TRUE(segments["ok"].is_array()) << segments;
  std::string text;
  // Joined first, so the search does not depend on which segment the word landed in.
  for (const json& segment : segments["ok"]) text += segment["text"].get<std::string>();
  EXPECT_NE(text.find("hello"), std::string::npos) << segments;
  EXPECT_EQ(call(client, "is_meeting_recording")["ok"], false);
  EXPECT_TRUE(call(client, "get_recording_check", {{"id", id}})["ok"]["microphone"].is_object());

  // The page followed the stop.
  std::vector<json> phases;
  for (const json& e : events)
    if (e["event"] == "meeting-finalization-progress") phases.push_back(e["payload"]["phase"]);
  // Guards the two lookups below. Later phases are left open, since a retry may add its own.
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases[0], "stopping_audio");
  EXPECT_EQ(phases[1], "preparing_audio");

  served.program->signal(SIGTERM);
  EXPECT_EQ(served.program->wait(20s), 0);
  // Read after the program has ended, so the output is complete.
  const std::string output = served.program->output();
  const auto recording = output.find("Tray state: Recording");
  const auto transcribing = output.find("Tray state: Transcribing");
  const auto idle = output.find("Tray state: Idle");
  // find() gives npos, the largest value, for a line that is absent. If Transcribing were missing,
  // npos < idle would be false, so the chain proves that all three were printed, in this order.
  // Each search takes the first match, so an Idle line before the recording would fail it too.
  EXPECT_TRUE(recording < transcribing && transcribing < idle && idle != std::string::npos) << output;
}

TEST_F(ServedRecording, KilledRecordingIsInterruptedWithItsAudioAtTheNextStart) {
  std::string id;
  double recorded_seconds = 0;
  {
    Served served;
    ASSERT_NO_FATAL_FAILURE(serve(served, "killed"));
    // Started before the recording and eight seconds long, so there is sound during the whole 3.5
    // seconds before the kill.
    ASSERT_NO_FATAL_FAILURE(play_speech(8.0));
    const json started = call(served.client, "start_meeting_recording", {{"title", "Cut short"}});
    ASSERT_TRUE(started.contains("ok")) << started;
    // The clock starts when the reply is in, by which time the recording is already running.
    const auto since = std::chrono::steady_clock::now();
    id = started["ok"]["id"];
    std::this_thread::sleep_for(3500ms);
    served.program->signal(SIGKILL);
    recorded_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    // A death by signal is reported as 128 plus its number, here 128 + 9 = 137. Waiting for it
    // also makes sure that the library is free for the next start.
    EXPECT_EQ(served.program->wait(10s), 128 + SIGKILL);
  }

  Served next;
  ASSERT_NO_FATAL_FAILURE(serve(next, "next"));
  const json listed = call(next.client, "list_meetings");
  ASSERT_EQ(listed["ok"].size(), 1u) << listed;
  const json meeting = listed["ok"][0];
  EXPECT_EQ(meeting["id"], id);
  EXPECT_EQ(meeting["status"], "interrupted");
  for (const char* track : {"microphone_path", "system_audio_path"}) {
    // With about 3.5 seconds measured, each track must still play for about 2.5.
    SCOPED_TRACE(track);
    // The header is rewritten every half second, so at most the last second is lost.
    EXPECT_GE(track_duration_seconds(meeting[track].get<std::string>()), recorded_seconds - 1.0);
  }
  // The check is null for a recording that was cut off, whereas the stopped one in the test above
  // has an object there.
  EXPECT_EQ(call(next.client, "get_recording_check", {{"id", id}})["ok"], nullptr);
  next.program->signal(SIGTERM);
  EXPECT_EQ(next.program->wait(20s), 0);
}

}  // namespace
}  // namespace tovalmie
