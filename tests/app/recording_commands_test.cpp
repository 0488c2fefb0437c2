// The recording commands as the page calls them, through the dispatcher, over a real
// application state and library: the stop and its wait for the processing slot, retry
// and cancel, the start's flag, import, microphone test and retention. The road from a
// real microphone to "ready" is in recording_road_test.cpp.
#include "app/recording_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "app/commands.h"
#include "recording/audio_import.h"
#include "meeting/jobs.h"
#include "processing/processing.h"
#include "recording/recording_session.h"
#include "support/app_state.h"
#include "support/meeting_rows.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/speech_models.h"
#include "support/wav_fixture.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EmittedEvent;

// Checks recording commands by their reply and by what they leave behind: events and tray changes
// caught by a test shell, flags and the processing slot in the state, and rows in the library. A
// test arranges the situation directly, for instance with fake_recording() or a name in
// processing_meeting, and then uses call() to wait for an answer or send() to act while the
// command is still blocked. progress() builds the payload expected of a finalization event, with
// null for a missing id. Library locks end before the next command is called.
json progress(std::optional<std::string> id, std::string_view phase) {
  return json{{"meetingId", id ? json(*id) : json(nullptr)}, {"phase", phase}};
}

class RecordingCommands : public testing::AppStateTest {
 protected:
  void SetUp() override {
    AppStateTest::SetUp();
    ASSERT_TRUE(register_commands(dispatcher_, CommandContext{.shell = shell_.shell(), .state = state_}));
  }
  void TearDown() override { EXPECT_TRUE(shutdown_runtime(runtime_, std::chrono::seconds(20))); }

  // Sends one call; the future holds its answer.
  std::future<CommandReply> send(std::string name, json args = json::object()) {
    // Shared with the callback, which may run after send() has returned. A promise takes one
    // value, so the line for an unregistered name relies on a refused message never having been
    // answered.
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto future = answer->get_future();
    CommandMessage message{name, std::move(args), [answer](CommandReply reply) { answer->set_value(std::move(reply)); }};
    if (!invoke_handler(dispatcher_, std::move(message))) answer->set_value(std::unexpected("not registered"));
    return future;
  }
  CommandReply call(std::string name, json args = json::object()) {
    auto future = send(std::move(name), std::move(args));
    // A lost reply becomes an ordinary error text after 60 seconds, so the comparison fails
    // instead of the test hanging.
    if (future.wait_for(60s) != std::future_status::ready) return std::unexpected("no answer");
    return future.get();
  }
  static json ok(const CommandReply& reply) {
    EXPECT_TRUE(reply) << reply.error();
    return reply ? json::parse(*reply) : json();
  }

  // A recording as the recorder leaves it, without devices: the row and the session.
  void fake_recording(const std::string& id) {
    Meeting meeting = testing::sample_meeting(id);
    meeting.status = "recording";
    meeting.microphone_path = (tmp_ / id / "microphone.wav").string();
    meeting.system_audio_path = (tmp_ / id / "system-audio.wav").string();
    // Row and session go in under one lock, so no command that takes it can see a recording that
    // has one without the other.
    auto library = this->library();
    testing::insert_meeting(library->db, meeting);
    library->active_recording = RecordingSession{.id = id, .mixed_audio_path = tmp_ / id / "meeting.wav"};
  }

  std::vector<json> payloads(std::string_view event) {
    std::vector<json> out;
    for (const EmittedEvent& e : shell_.named(event)) out.push_back(json::parse(e.payload));
    return out;
  }

  // Members are destroyed in reverse order, so the shell outlives the dispatcher and the runtime
  // whose commands report to it.
  testing::RecordingShell shell_;
  Runtime runtime_ = make_runtime();
  Dispatcher dispatcher_ = make_dispatcher(runtime_);
};

TEST_F(RecordingCommands, StopWithoutRecordingFailsAfterStoppingAudioAndSetsTrayIdle) {
  // Set beforehand so that the false at the end shows the stop cleared it, even though it failed.
  state().recording_starting->store(true);
  EXPECT_EQ(call("stop_meeting_recording"), std::unexpected(std::string(kNoMeetingRecording)));
  EXPECT_EQ(payloads(kFinalizationProgressEvent), std::vector<json>{progress(std::nullopt, kPhaseStoppingAudio)});
  EXPECT_EQ(shell_.snapshot().size(), 1u);
  EXPECT_EQ(shell_.tray_changes(), std::vector<TrayState>{TrayState::Idle});
  EXPECT_FALSE(state().recording_starting->load());
}

// A stop that finds the slot taken waits, tells the page at once, and ends with the
// meeting "recorded" (a reply, not an error) when the page cancels it.
TEST_F(RecordingCommands, StopWaitingForTheSlotIsCancelledIntoARecordedMeeting) {
  fake_recording("stopped");
  *state().processing_meeting.lock() = "busy";
  // send() rather than call(): the stop is answered after the cancel further down, so waiting here
  // would block until the time limit.
  auto stop = send("stop_meeting_recording");
  // Three events are due: stopping, preparing and waiting. If one never comes, the loop gives up
  // after 20 seconds and the comparison shows which is missing.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       payloads(kFinalizationProgressEvent).size() < 3 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(payloads(kFinalizationProgressEvent),
            (std::vector<json>{progress("stopped", kPhaseStoppingAudio), progress("stopped", kPhasePreparingAudio),
                               progress("stopped", kPhaseWaitingForProcessing)}));
  EXPECT_EQ(*state().queued_meeting.lock(), "stopped");

  // A cancel is matched against the queued meeting's id; another id answers false and must not set
  // queued_cancel, or the waiting stop would end for the wrong meeting.
  EXPECT_EQ(call("cancel_meeting_processing", {{"id", "nobody"}}), "false");
  EXPECT_FALSE(state().queued_cancel->load());
  EXPECT_EQ(call("cancel_meeting_processing", {{"id", "stopped"}}), "true");
  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
  const json meeting = ok(stop.get());
  EXPECT_EQ(meeting["status"], "recorded");
  EXPECT_EQ(meeting["processing_error"], kWaitingCancelledText);
  EXPECT_EQ(kWaitingCancelledText.size(), 131u);

  const json cancelled{{"meetingId", "stopped"}, {"message", kWaitingCancelledText}};
  EXPECT_EQ(payloads(kProcessingCancelledEvent), std::vector<json>{cancelled});
  const auto events = shell_.snapshot();
  ASSERT_GE(events.size(), 2u);
  // The last event carries the same meeting as the reply, so the page ends in the same state
  // whichever it reads.
  EXPECT_EQ(events.back().name, kMeetingStateChangedEvent);
  EXPECT_EQ(json::parse(events.back().payload), meeting);
  EXPECT_EQ(shell_.tray_changes(), (std::vector<TrayState>{TrayState::Transcribing, TrayState::Idle}));
  EXPECT_EQ(*state().queued_meeting.lock(), std::nullopt);
  auto library = this->library();
  // The meeting counts as recorded, but its job is stored as failed with the cancel text.
  EXPECT_EQ(query_recent_jobs(library->db).at(0).status, "failed");
  EXPECT_EQ(query_recent_jobs(library->db).at(0).error, std::string(kWaitingCancelledText));
}

// The wait loop on an injected clock: one attempt per 750 ms, the waiting event at the
// first refusal and then once per 3 s, and processing as soon as the slot frees.
TEST_F(RecordingCommands, WaitingStopTellsThePageAtMostEveryThreeSeconds) {
  fake_recording("late");
  *state().processing_meeting.lock() = "busy";
  // Both callbacks share this variable: sleeping moves it forward, so nine seconds of waiting pass
  // without real delay.
  MonoTime now = now_monotonic();
  int sleeps = 0;
  std::vector<double> event_times;
  const MonoTime origin = now;
  ProcessingWait wait{.monotonic = [&] { return now; },
                      .sleep =
                          [&](std::chrono::milliseconds slept) {
                            EXPECT_EQ(slept, 750ms);
                            // The stopping and preparing events come first and are taken off here.
                            // The count is unsigned, so both must have been sent before the first
                            // sleep, or it would wrap around.
                            const auto waiting = shell_.named(kFinalizationProgressEvent).size() - 2;
                            // Noted before the clock moves on, so the time is that of the refused
                            // attempt. With steps of 0.75 s the fifth attempt falls at 3.0 and the
                            // ninth at 6.0.
                            if (event_times.size() < waiting) event_times.push_back(elapsed_seconds(origin, now));
                            now += slept;
                            // The slot frees after the 12th refusal (9 s in).
                            if (++sleeps == 12) *state().processing_meeting.lock() = std::nullopt;
                          }};
  auto outcome = finish_recording_worker(state(), shell_.shell(), wait);
  EXPECT_EQ(sleeps, 12);
  // The thirteenth attempt, at 9.0, finds the slot free, so no fourth event is sent.
  EXPECT_EQ(event_times, (std::vector<double>{0.0, 3.0, 6.0}));
  // Processing ran on this meeting: its folder has no audio, so it ends "recorded".
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->status, "recorded");
  EXPECT_EQ(payloads(kProcessingCancelledEvent), std::vector<json>{});
  EXPECT_EQ(shell_.tray_changes(), (std::vector<TrayState>{TrayState::Transcribing, TrayState::Idle}));
}

TEST_F(RecordingCommands, RetryAndCancelAnswerFromTheSlot) {
  auto ready = testing::sample_meeting("done");
  testing::insert_meeting(library()->db, ready);
  *state().processing_meeting.lock() = "busy";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("retry_meeting_processing", {{"id", "done"}}),
            std::unexpected(std::string("Meeting busy is already being processed")));
  // The limit lies below one 750 ms waiting step, so even a single wait would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 700ms) << "a retry never waits for the slot";
  EXPECT_EQ(query_meeting(library()->db, "done"), ready);

  // The meeting in the slot is cancelled through processing_cancel, a different flag from the one
  // for a queued stop.
  EXPECT_EQ(call("cancel_meeting_processing", {{"id", "busy"}}), "true");
  EXPECT_TRUE(state().processing_cancel->load());
  *state().processing_meeting.lock() = std::nullopt;
  // With the slot free the lookup is reached. A null allowLowMemory is accepted, since the answer
  // is about the meeting.
  EXPECT_EQ(call("retry_meeting_processing", {{"id", "missing"}, {"allowLowMemory", nullptr}}),
            std::unexpected(std::string(kMeetingNotFound)));
  // Empty braces make a null JSON value here, not an empty object; it gets the missing-key text as
  // well.
  EXPECT_EQ(call("retry_meeting_processing", {}),
            std::unexpected(invalid_args_text("retry_meeting_processing", "id",
                                              "command retry_meeting_processing missing required key id")));
  EXPECT_EQ(shell_.tray_changes(), std::vector<TrayState>{});
}

// A refused start leaves the running recording's flag alone; any other failed start
// clears it.
TEST_F(RecordingCommands, FailedStartClearsTheStartingFlagUnlessARecordingRuns) {
  struct Case {
    const char* what;
    std::function<void(LibraryState&)> arrange;
    std::string error;
    bool flag_after;
  };
  const Case cases[] = {
      {"a recording runs", [](LibraryState& l) { l.active_recording = RecordingSession{.id = "running"}; },
       std::string(kMeetingAlreadyRecording), true},
      {"the library could not open", [](LibraryState& l) { l.library_error = "Library is broken"; },
       "Library is broken", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto library = this->library();
      // Both fields are cleared because the rows share one library: the session left by the first
      // would otherwise still be there for the second.
      library->active_recording.reset();
      library->library_error.reset();
      c.arrange(*library);
    }
    state().recording_starting->store(true);
    EXPECT_EQ(call("start_meeting_recording", {{"title", "Standup"}}), std::unexpected(c.error));
    EXPECT_EQ(state().recording_starting->load(), c.flag_after);
  }
  EXPECT_EQ(shell_.tray_changes(), std::vector<TrayState>{}) << "a failed start leaves the tray";
  EXPECT_EQ(shell_.named(kMeetingStateChangedEvent).size(), 0u);
  // The last row's library error is still set, so this answer shows that the missing title is
  // reported ahead of it.
  EXPECT_EQ(call("start_meeting_recording", {{"microphoneName", "Mic"}}),
            std::unexpected(invalid_args_text("start_meeting_recording", "title",
                                              "command start_meeting_recording missing required key title")));
  library()->active_recording.reset();
  EXPECT_EQ(call("is_meeting_recording"), "false");
  EXPECT_EQ(call("get_recording_check", {{"id", "running"}}), "null");
}

TEST_F(RecordingCommands, ImportedFileIsProcessedBeforeTheReply) {
  testing::use_level_model(*state().engine, tmp_ / "model");
  const auto source = tmp_ / "call.wav";
  testing::write_wav_f32(source, 16000, testing::words_at(16000, 3, {{1, testing::kHello}}));
  state().settings.lock()->recording_directory = (tmp_ / "imports").string();

  const json imported = ok(call("import_audio_file", {{"path", source.string()}}));
  EXPECT_EQ(imported["status"], "ready");
  EXPECT_NE(imported["transcript"].get<std::string>().find("hello"), std::string::npos) << imported;
  EXPECT_EQ(json::parse(shell_.named(kMeetingStateChangedEvent).back().payload)["status"], "ready");
  EXPECT_EQ(shell_.tray_changes(), std::vector<TrayState>{}) << "an import leaves the tray";

  *state().processing_meeting.lock() = "busy";
  EXPECT_EQ(call("import_audio_file", {{"path", source.string()}}),
            std::unexpected(std::string(kImportWhileProcessing)));
  // The refused import must leave no row: the one meeting is from the first import.
  EXPECT_EQ(query_all_meetings(library()->db).size(), 1u);
}

// Recording into the home folder: the page may play the new meeting's own folder, never
// the whole home folder.
TEST_F(RecordingCommands, AnImportIntoTheHomeFolderIsPlayableFromItsOwnFolder) {
  testing::use_level_model(*state().engine, tmp_ / "model");
  const auto source = tmp_ / "call.wav";
  testing::write_wav_f32(source, 16000, testing::words_at(16000, 2, {{0.5, testing::kHello}}));
  // canonical() resolves links in the temporary path, so that comparing with the folder the import
  // reports does not fail on spelling. It needs an existing path, hence home is added after it.
  const std::filesystem::path home = std::filesystem::canonical(tmp_.path()) / "home";
  std::filesystem::create_directories(home);
  testing::ScopedEnv home_env("HOME", home.string());
  state().settings.lock()->recording_directory = home.string();

  const json imported = ok(call("import_audio_file", {{"path", source.string()}}));
  const auto folder = std::filesystem::path(imported["mixed_audio_path"].get<std::string>()).parent_path();
  EXPECT_EQ(folder.parent_path(), home);
  EXPECT_EQ(shell_.playback_folders, std::vector<std::filesystem::path>{folder});
}

TEST_F(RecordingCommands, MicrophoneTestAndRetentionWithNothingToDo) {
  EXPECT_EQ(call("get_mic_test_level"), "0.0");
  EXPECT_EQ(call("stop_mic_test"), "null");
  EXPECT_EQ(call("apply_audio_retention"), "0");
  // Retention with deletion after the transcript prunes every eligible meeting.
  Meeting with_audio = testing::sample_meeting("kept");
  with_audio.transcript = "hello";
  with_audio.microphone_path = (tmp_ / "kept" / "microphone.wav").string();
  std::filesystem::create_directories(tmp_ / "kept");
  // Pruning is checked on a real file: 160 samples at 16000 Hz, which is 10 ms of sound.
  testing::write_wav_f32(with_audio.microphone_path, 16000, std::vector<float>(160, 0.1f));
  testing::insert_meeting(library()->db, with_audio);
  state().settings.lock()->delete_audio_after_transcript = true;
  // One meeting now qualifies; the earlier call found an empty library and answered 0.
  EXPECT_EQ(call("apply_audio_retention"), "1");
  EXPECT_FALSE(std::filesystem::exists(with_audio.microphone_path));
}

}  // namespace
}  // namespace tovalmie
