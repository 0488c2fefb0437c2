// The read commands of settings, library and recording, called through the dispatcher
// the way the shells call them, over a real application state and library.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/selection.h"
#include "meeting/jobs.h"
#include "settings/settings.h"
#include "support/app_state.h"
#include "support/dispatch_call.h"
#include "support/meeting_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

using nlohmann::json;
using testing::insert_meeting;
using testing::insert_segment;
using testing::run_sql;
using testing::sample_meeting;

// Calls commands by name with JSON arguments and compares the full reply, result or error, with
// the expected text. The fixture registers the commands over the base class's state, so a test
// writes rows, settings or flags straight into that state and then asks through call(). Where a
// test locks the library, it does so in an inner block or through a temporary, because a command
// that needs the same lock would otherwise wait for the test. A runtime is shut down before its
// test ends, by TearDown or by the test itself.
std::string missing_key(std::string_view command, std::string_view key) {
  return invalid_args_text(command, key, fmt::format("command {} missing required key {}", command, key));
}

class ReadCommands : public testing::AppStateTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because registration needs state_: a context without state is
    // refused, as RegisterCommands checks.
    AppStateTest::SetUp();
    ASSERT_TRUE(register_commands(dispatcher_, CommandContext{.shell = {}, .state = state_}));
  }
  void TearDown() override { EXPECT_TRUE(shutdown_runtime(runtime_, std::chrono::seconds(10))); }

  // One call, answered as the shell answers it: an unregistered name is "not found".
  CommandReply call(std::string name, json args = json::object()) {
    return testing::call_command(dispatcher_, std::move(name), std::move(args));
  }

  Runtime runtime_ = make_runtime();
  Dispatcher dispatcher_ = make_dispatcher(runtime_);
};

TEST_F(ReadCommands, AnswerFromTheStateOrWithTheDecodersTexts) {
  // The older meeting is inserted first while the list is expected newest first, so a listing in
  // insertion order would fail.
  const Meeting older = sample_meeting("older", "2025-03-04T09:30:00+00:00");
  const Meeting newer = sample_meeting("newer", "2025-03-05T08:00:00+00:00");
  // The fourth value is set in one segment and absent in the other, so both forms pass through the
  // database and the JSON.
  const std::vector<TranscriptSegment> segments = {{0.0, 2.5, "Hello there", "You"}, {2.5, 4.0, "Hi", std::nullopt}};
  const RecordingCheck check{SavedTrackCheck{61.5, true, true, false}, std::nullopt};
  {
    auto library = this->library();
    insert_meeting(library->db, older);
    insert_meeting(library->db, newer);
    for (const TranscriptSegment& segment : segments) insert_segment(library->db, "older", segment);
    run_sql(library->db, "INSERT INTO recording_checks (meeting_id, receipt) VALUES ('newer', ?1)",
            serialize_recording_check(check));
  }
  // The state gets a clone, because this local copy still builds the expected replies.
  Settings settings = default_settings();
  settings.hide_dock_icon = true;
  settings.model = "parakeet-tdt-0.6b-v3-quality";
  *state().settings.lock() = clone_settings(settings);

  const std::string segments_cmd = "get_meeting_transcript_segments";
  const std::string check_cmd = "get_recording_check";
  struct Case {
    std::string name;
    json args;
    CommandReply expected;
  };
  // An unknown argument is ignored. An unknown id is no error: the segments answer an empty list
  // and the check answers null. An absent id and a null id get different texts, the first as a
  // missing key, the second as a wrong type.
  const Case cases[] = {
      {"get_settings", json::object(), settings_reply(settings)},
      {"get_settings", {{"unknown", 1}}, settings_reply(settings)},
      {"list_meetings", json::object(), "[" + serialize_meeting(newer) + "," + serialize_meeting(older) + "]"},
      {segments_cmd, {{"id", "older"}}, segments_to_json(segments)},
      {segments_cmd, {{"id", "nobody"}}, "[]"},
      {segments_cmd, json::object(), std::unexpected(missing_key(segments_cmd, "id"))},
      {segments_cmd, {{"id", 5}}, std::unexpected(invalid_args_text(segments_cmd, "id", "invalid type: integer `5`, expected a string"))},
      {segments_cmd, {{"id", nullptr}}, std::unexpected(invalid_args_text(segments_cmd, "id", "invalid type: null, expected a string"))},
      {check_cmd, {{"id", "newer"}}, serialize_recording_check(check)},
      {check_cmd, {{"id", "older"}}, "null"},
      {check_cmd, {{"id", "nobody"}}, "null"},
      {check_cmd, json::object(), std::unexpected(missing_key(check_cmd, "id"))},
      {check_cmd, {{"id", true}}, std::unexpected(invalid_args_text(check_cmd, "id", "invalid type: boolean `true`, expected a string"))},
      {"is_meeting_recording", json::object(), "false"},
      {"get_meeting_audio_levels", json::object(),
       R"({"microphone":0.0,"system_audio":0.0,"microphone_health":null,"system_health":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(call(c.name, c.args), c.expected);
  }
  // The table builds its expected settings with settings_reply, so a field lost there could pass
  // unseen; this count of top-level keys catches it and has to change with the settings.
  EXPECT_EQ(json::parse(call("get_settings").value()).size(), 24u);
}

TEST_F(ReadCommands, AnEmptyLibraryListsNothingAndAnOpenErrorIsTheAnswer) {
  EXPECT_EQ(call("list_meetings"), "[]");
  library()->library_error = "Failed to open meeting database: unable to open database file";
  EXPECT_EQ(call("list_meetings"),
            CommandReply(std::unexpected("Failed to open meeting database: unable to open database file")));
  // The segments do not consult the open error.
  EXPECT_EQ(call("get_meeting_transcript_segments", {{"id", "any"}}), "[]");
}

TEST_F(ReadCommands, RecordingStateFollowsTheActiveRecording) {
  // This leaves the recording_active flag alone: with the lock free, the answer comes from the
  // session in the library.
  library()->active_recording = RecordingSession{.id = "m"};
  EXPECT_EQ(call("is_meeting_recording"), "true");
  library()->active_recording.reset();
  EXPECT_EQ(call("is_meeting_recording"), "false");
}

// A recording start or stop holds the library lock for seconds; the main thread's
// question gets its answer at once, from what the last start or stop left.
TEST_F(ReadCommands, TheRecordingQueryNeverWaitsForTheLibraryLock) {
  for (const bool recording : {true, false}) {
    SCOPED_TRACE(recording);
    // The library holds no session here, so the "true" of the first pass can only come from this
    // flag.
    state().recording_active->store(recording);
    // Declared outside the block because the destructor of a future from std::async waits for its
    // task; the lock has to be gone by then, or a query that does wait would hang the test instead
    // of failing it.
    std::future<CommandReply> answer;
    bool answered = false;
    {
      auto held = library();
      answer = std::async(std::launch::async, [&] { return call("is_meeting_recording"); });
      answered = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }
    EXPECT_TRUE(answered) << "the query waited for the library lock";
    EXPECT_EQ(answer.get(), recording ? "true" : "false");
  }
}

TEST_F(ReadCommands, DatabaseAndReceiptFailuresAreTheirOwnTexts) {
  {
    auto library = this->library();
    insert_meeting(library->db, sample_meeting("m"));
    // Valid JSON with a number where a track's object belongs, so the database read succeeds and
    // the receipt's parser is what fails.
    run_sql(library->db, "INSERT INTO recording_checks (meeting_id, receipt) VALUES ('m', '{\"microphone\":1}')");
  }
  const CommandReply damaged = call("get_recording_check", {{"id", "m"}});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), recording_check_from_json(R"({"microphone":1})").error());

  // Dropping the table forces a real database error. The check passes its text on bare, while the
  // segments below put their own words in front.
  run_sql(library()->db, "DROP TABLE recording_checks");
  EXPECT_EQ(call("get_recording_check", {{"id", "m"}}),
            CommandReply(std::unexpected("no such table: recording_checks")));
  run_sql(library()->db, "DROP TABLE transcript_segments");
  EXPECT_EQ(call("get_meeting_transcript_segments", {{"id", "m"}}),
            CommandReply(std::unexpected("Failed to load transcript segments: no such table: transcript_segments")));
}

TEST(RegisterCommands, RefusesAContextWithoutState) {
  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);
  EXPECT_FALSE(register_commands(dispatcher, CommandContext{}));
  EXPECT_TRUE(dispatcher.commands.empty());
  EXPECT_TRUE(shutdown_runtime(runtime, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tovalmie

namespace tovalmie {
namespace {

// Model selection and the update status answer through the dispatcher with their
// modules' texts; nothing here reaches the network.
TEST_F(ReadCommands, SelectionAndUpdateStatusAreRegistered) {
  testing::TempDir home;
  // The model lookup must not depend on models installed on the machine: without XDG_DATA_HOME,
  // the data folder falls back to one under this temporary HOME.
  testing::ScopedEnv home_env("HOME", home.path().string());
  testing::ScopedEnv data_env("XDG_DATA_HOME", std::nullopt);
  struct Case {
    std::string name;
    json args;
    CommandReply expected;
  };
  // The engine is judged before the download: the second row names the right model, which is not
  // downloaded either, yet gets the engine text.
  const Case cases[] = {
      {"set_model", {{"model", "whisper"}}, std::unexpected(std::string(kOnlyParakeetEngine))},
      {"set_model", {{"model", "parakeet-tdt-0.6b-v3"}, {"engineType", "moonshine"}},
       std::unexpected(std::string(kOnlyParakeetEngine))},
      {"set_model", {{"model", "parakeet-tdt-0.6b-v3"}}, std::unexpected(std::string(kModelNotDownloaded))},
      {"set_model", json::object(), std::unexpected(missing_key("set_model", "model"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(call(c.name, c.args), c.expected);
  }
  const auto status = call("get_update_status");
  ASSERT_TRUE(status) << status.error();
  const json reply = json::parse(*status);
  EXPECT_EQ(reply["update_available"], false);
  EXPECT_EQ(reply["managed_by_store"], false);
}

}  // namespace
}  // namespace tovalmie
