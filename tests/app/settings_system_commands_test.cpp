// The settings, system and absent-feature commands called through the dispatcher the
// way the shells call them, over a real application state and a shell that records.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "app/commands.h"
#include "meeting/jobs.h"
#include "support/app_state.h"
#include "support/dispatch_call.h"
#include "support/log_capture.h"
#include "support/meeting_rows.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the registered commands by name through a real dispatcher and checks both their JSON
// answers and what they leave behind: launched URIs, emitted events, log lines, files and
// settings. SetUp registers the commands with the base fixture's state and the recorder's shell,
// so a test can change state directly and then watch a command react to it. Most checks go through
// framed, whose result compares directly with the ok and err helpers, while call gives the raw
// reply text. Tests whose commands depend on the sound server or on the user's folders first point
// the matching environment variable into tmp_.
class AreaCommands : public testing::AppStateTest {
 protected:
  // The base SetUp goes first because state_ belongs to the base fixture and is dereferenced here
  // for its download registry. A failed ASSERT in SetUp makes gtest skip the test body, so no test
  // runs against a half-filled dispatcher.
  void SetUp() override {
    AppStateTest::SetUp();
    ASSERT_TRUE(register_commands(dispatcher_, CommandContext{.shell = recorder_.shell(),
                                                              .state = state_,
                                                              .download_registry = state_->download_registry}));
  }
  // Runs before the fixture's members are destroyed, so the dispatcher and recorder still exist
  // while the runtime gets up to ten seconds to stop. A shutdown that reports false fails the
  // test.
  void TearDown() override { EXPECT_TRUE(shutdown_runtime(runtime_, std::chrono::seconds(10))); }

  // Returns the reply text unparsed, which is what a check on key order needs: a parsed json
  // object sorts its keys, so comparing through framed cannot see their order.
  CommandReply call(std::string name, json args = json::object()) {
    return testing::call_command(dispatcher_, std::move(name), std::move(args));
  }

  // The answer as the bridge frames it: {"ok":…} or {"err":…}.
  json framed(std::string name, json args = json::object()) {
    const auto reply = call(std::move(name), std::move(args));
    // A failed reply carries plain text, not JSON, so it is wrapped as it is; only a successful
    // one is parsed.
    if (!reply) return json{{"err", reply.error()}};
    return json{{"ok", json::parse(*reply)}};
  }

  testing::RecordingShell recorder_;
  // Must be declared before dispatcher_, which is built from it; members are initialised in
  // declaration order and destroyed in reverse, so the dispatcher also goes first.
  Runtime runtime_ = make_runtime();
  Dispatcher dispatcher_ = make_dispatcher(runtime_);
};

// The inner pair starts with a string, so nlohmann builds an object with one key, not an array.
json err(std::string_view text) { return json{{"err", text}}; }
json ok(const json& value) { return json{{"ok", value}}; }

TEST_F(AreaCommands, AbsentFeaturesAnswerFixedRecordsAndTexts) {
  const std::string retired = "Automatic speaker labeling and local AI notes are no longer available";
  const std::string no_outlook = "Outlook Calendar was not compiled into this build";
  const json off = false;
  struct Case {
    const char* command;
    json args;
    json answer;
  };
  // Some rows pin the order of checks. Leaving out redo gives the missing-key error, not the
  // retired text, so arguments are checked first. An unknown actionId gives "Unknown note type"
  // even though notes are off, while leaving out hours makes no difference to the calendar answer.
  const Case cases[] = {
      {"get_speaker_detection_status", {}, err(retired)},
      {"download_speaker_detection_models", {}, err(retired)},
      {"cancel_speaker_detection_download", {}, ok(false)},
      {"start_speaker_labeling", {{"meetingId", "m1"}, {"redo", false}}, err(retired)},
      {"start_speaker_labeling", {{"meetingId", "m1"}},
       err("invalid args `redo` for command `start_speaker_labeling`: command start_speaker_labeling missing "
           "required key redo")},
      {"generate_meeting_note", {{"meetingId", "m1"}, {"actionId", "summary_prompt"}, {"prompt", "p"}},
       err("AI notes are turned off in Settings")},
      {"generate_meeting_note", {{"meetingId", "m1"}, {"actionId", "mine"}, {"prompt", "p"}},
       err("AI notes are turned off in Settings")},
      {"generate_meeting_note", {{"meetingId", "m1"}, {"actionId", "copy_transcript"}, {"prompt", "p"}},
       err("Unknown note type")},
      {"cancel_meeting_note", {}, ok(nullptr)},
      {"get_meeting_detection_status", {},
       ok({{"compiled", off}, {"supported", off}, {"enabled", off}, {"stage", "unavailable"}, {"platform", "linux"},
           {"audioAttributionAvailable", off}})},
      {"get_meeting_detection_diagnostics", {}, err("Meeting detection was not compiled into this build")},
      {"get_calendar_integration_status", {},
       ok({{"compiled", off}, {"supported", off}, {"enabled", off}, {"stage", "unavailable"}, {"platform", "linux"}})},
      {"get_calendar_integration_diagnostics", {}, err("Calendar integration was not compiled into this build")},
      {"request_calendar_access", {}, err("Calendar access is not available in this build")},
      {"list_upcoming_calendar_events", {{"hours", 24}}, err("Calendar events are not available in this build")},
      {"list_upcoming_calendar_events", {}, err("Calendar events are not available in this build")},
      {"get_outlook_calendar_status", {},
       ok({{"compiled", off}, {"supported", off}, {"enabled", off}, {"connected", off}, {"stage", "unavailable"},
           {"accountType", "personal_microsoft"}})},
      {"start_outlook_calendar_sign_in", {}, err(no_outlook)},
      {"complete_outlook_calendar_sign_in", {}, err(no_outlook)},
      {"disconnect_outlook_calendar", {}, err(no_outlook)},
      {"list_upcoming_outlook_events", {{"hours", 8}}, err(no_outlook)},
      {"cancel_speaker_labeling", {{"meetingId", "m1"}}, ok(nullptr)},
      {"speaker_labeling_state", {}, ok({{"rate", 0.35}, {"measured", false}, {"jobs", json::array()}})},
  };
  // Makes "mine" a known action id, so its row expects the turned-off answer and not "Unknown note
  // type". The temporary from lock() ends with this statement, before any command runs.
  state().settings.lock()->meeting_custom_prompts = {{.id = "mine", .name = "Mine", .prompt = "p"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A row's {} leaves args as a null json, which is swapped here for the empty object that a
    // call without arguments sends.
    EXPECT_EQ(framed(c.command, c.args.is_null() ? json::object() : c.args), c.answer);
  }
  // The meeting note cancel answers null either way, so its effect has to be read from the flag.
  EXPECT_TRUE(state().note_cancel->load());
  // Counts over the whole table: exactly one row may emit this event.
  EXPECT_EQ(recorder_.named("speaker-job-changed").size(), 1u);
  // None of them changed the settings.
  Settings expected = default_settings();
  expected.meeting_custom_prompts = {{.id = "mine", .name = "Mine", .prompt = "p"}};
  EXPECT_EQ(*state().settings.lock(), expected);
  // The fixed records keep their key order.
  EXPECT_EQ(call("get_outlook_calendar_status"),
            R"({"compiled":false,"supported":false,"enabled":false,"connected":false,"stage":"unavailable",)"
            R"("accountType":"personal_microsoft"})");
}

TEST_F(AreaCommands, CancellingASpeakerDownloadReachesItsFlag) {
  // With a download registered under this name the command answers true and raises the flag; with
  // none registered, as in the table above, it answers false.
  const CancelFlag flag = register_download(*state().download_registry, "speaker-detection");
  EXPECT_EQ(framed("cancel_speaker_detection_download"), ok(true));
  EXPECT_TRUE(flag->load());
}

TEST_F(AreaCommands, PermissionsAndInputsWithoutASoundServer) {
  // Points at a socket path that does not exist, so the answers do not depend on a sound server
  // running on the test machine.
  testing::ScopedEnv server("PULSE_SERVER", "unix:" + (tmp_ / "no-server").string());
  EXPECT_EQ(call("check_permissions"),
            R"({"accessibility":"granted","microphone":"unknown","system_audio":"requested_when_recording"})");
  EXPECT_EQ(call("get_audio_inputs"), "[]");
}

TEST_F(AreaCommands, LaunchAtLoginFollowsTheAutostartEntry) {
  // Keeps the autostart entry inside the temporary folder, away from the real user's
  // configuration.
  testing::ScopedEnv config("XDG_CONFIG_HOME", (tmp_ / "config").string());
  const fs::path entry = tmp_ / "config" / "autostart" / "app.tovalmie.desktop.desktop";
  EXPECT_EQ(framed("is_autostart_enabled"), ok(false));
  EXPECT_EQ(framed("enable_autostart"), ok(nullptr));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(framed("is_autostart_enabled"), ok(true));
  EXPECT_EQ(framed("disable_autostart"), ok(nullptr));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(framed("is_autostart_enabled"), ok(false));

  // Creating a child turns the entry's own path into a non-empty directory, so the file cannot be
  // written there and Linux reports error 21. This works only after the entry file has been
  // removed above.
  fs::create_directories(entry / "blocked");
  EXPECT_EQ(framed("enable_autostart"),
            err("Could not write the autostart file " + entry.string() + ": Is a directory (os error 21)"));
}

TEST_F(AreaCommands, FoldersOpenOnlyWhenTheyExist) {
  testing::ScopedEnv data("XDG_DATA_HOME", (tmp_ / "xdg").string());
  const fs::path meetings = tmp_ / "xdg" / "tovalmie" / "meetings";
  // The spaces and the # are there to test URI escaping: they come out as %20 and %23, while the
  // hyphens stay as they are.
  const fs::path meeting = tmp_ / "chosen" / "2025-01-01 0900 Stand-up #1";
  fs::create_directories(meetings);
  fs::create_directories(meeting);
  ASSERT_TRUE(write_file(meeting / "microphone.wav", "RIFF"));

  EXPECT_EQ(framed("open_recording_folder"), ok(nullptr));
  // Until this is set, the command opens the meetings folder under the data home; afterwards it
  // opens the chosen one.
  state().settings.lock()->recording_directory = (tmp_ / "chosen").string();
  EXPECT_EQ(framed("open_recording_folder"), ok(nullptr));
  // The path names a file, but the folder that holds it is opened, so microphone.wav does not
  // appear in the expected URI.
  EXPECT_EQ(framed("open_meeting_folder", {{"path", (meeting / "microphone.wav").string()}}), ok(nullptr));
  EXPECT_EQ(recorder_.launched_uris,
            (std::vector<std::string>{"file://" + meetings.string(), "file://" + (tmp_ / "chosen").string(),
                                      "file://" + (tmp_ / "chosen").string() + "/2025-01-01%200900%20Stand-up%20%231"}));

  const json gone = err("The folder does not exist anymore");
  // Forgets the successful launches so that the emptiness check below covers only the refused
  // calls.
  recorder_.launched_uris.clear();
  EXPECT_EQ(framed("open_meeting_folder", {{"path", (tmp_ / "deleted" / "microphone.wav").string()}}), gone);
  // A bare file name and an empty string have no parent folder, and they get the same answer as a
  // deleted one.
  EXPECT_EQ(framed("open_meeting_folder", {{"path", "microphone.wav"}}), gone);
  EXPECT_EQ(framed("open_meeting_folder", {{"path", ""}}), gone);
  state().settings.lock()->recording_directory = (tmp_ / "stale").string();
  EXPECT_EQ(framed("open_recording_folder"), gone);
  // The missing folder is reported, not created on demand.
  EXPECT_FALSE(fs::exists(tmp_ / "stale"));
  EXPECT_TRUE(recorder_.launched_uris.empty());

  // The folder exists this time, so the call gets as far as the launcher, whose error text comes
  // back unchanged.
  recorder_.launch_error = "No application is registered as handling this file";
  EXPECT_EQ(framed("open_meeting_folder", {{"path", (meeting / "microphone.wav").string()}}),
            err("No application is registered as handling this file"));
}

TEST_F(AreaCommands, UiDiagnosticsLogOnlyFixedWords) {
  testing::LogCapture log;
  // Without a working capture the text would stay empty, and the rows that expect no logging would
  // pass for the wrong reason.
  ASSERT_TRUE(log.installed());
  struct Case {
    const char* kind;
    const char* panel;
    const char* line;  // logged, or none
  };
  // An unlisted kind is dropped, and matching is case-sensitive, so "Error" logs nothing. An
  // unlisted panel is still logged, but as "unknown", so the caller's own text never reaches the
  // line.
  const Case cases[] = {
      {"click", "recording", nullptr},
      {"Error", "recording", nullptr},
      {"error", "recording", "UI diagnostic: kind=error, panel=recording, visible_panels=3, line=42"},
      {"settings_selected", "storage", "UI diagnostic: kind=settings_selected, panel=unknown, visible_panels=3, line=42"},
      {"unhandled_rejection", "<script>", "UI diagnostic: kind=unhandled_rejection, panel=unknown, visible_panels=3, line=42"},
      {"settings_resumed", "about", "UI diagnostic: kind=settings_resumed, panel=about, visible_panels=3, line=42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The capture keeps growing across rows, so only the text past this length belongs to the
    // current call.
    const std::string before = log.text();
    EXPECT_EQ(framed("log_ui_diagnostic", {{"kind", c.kind}, {"panel", c.panel}, {"visiblePanels", 3}, {"line", 42}}),
              ok(nullptr));
    const std::string added = log.text().substr(before.size());
    if (c.line == nullptr) {
      EXPECT_EQ(added, "");
    } else {
      // Searching allows for a prefix before the level, while the closing newline proves that
      // nothing follows the line number.
      EXPECT_NE(added.find(std::string("[INFO][tovalmie] ") + c.line + "\n"), std::string::npos) << added;
    }
  }
  // The negative count fails while the arguments are converted to u32, so the error names the
  // argument.
  EXPECT_EQ(framed("log_ui_diagnostic", {{"kind", "error"}, {"panel", "x"}, {"visiblePanels", -1}, {"line", 1}}),
            err("invalid args `visiblePanels` for command `log_ui_diagnostic`: invalid value: integer `-1`, expected u32"));
}

TEST_F(AreaCommands, SettingsCommandsAnswerTheRecordAndTheMeeting) {
  testing::ScopedEnv data("XDG_DATA_HOME", (tmp_ / "xdg").string());
  const auto updated = framed("update_settings", {{"updates", {{"theme", "dark"}}}});
  EXPECT_EQ(updated["ok"]["theme"], "dark") << updated;
  EXPECT_EQ(framed("get_settings")["ok"]["theme"], "dark");
  EXPECT_TRUE(fs::exists(tmp_ / "xdg" / "tovalmie" / "settings.json"));
  // An explicit null reaches the command's own check, whereas an absent key is refused earlier
  // with the invalid args text.
  EXPECT_EQ(framed("update_settings", {{"updates", nullptr}}), err("Settings updates must be an object"));
  EXPECT_EQ(framed("update_settings", json::object()),
            err("invalid args `updates` for command `update_settings`: command update_settings missing required key "
                "updates"));
  // Of the three update calls above, only the successful one announces a change.
  EXPECT_EQ(recorder_.named("settings-changed").size(), 1u);

  testing::insert_meeting(library()->db, testing::sample_meeting("m1"));
  // Keys go in as camelCase and come back as snake_case. autoSummary is sent as true, yet the
  // answer below holds false.
  const json preferences{{"id", "m1"}, {"templateId", "standup"}, {"transcriptionModel", "parakeet-tdt-0.6b-v3-quality"},
                         {"language", nullptr}, {"autoSummary", true}};
  const json meeting = framed("update_meeting_preferences", preferences);
  EXPECT_EQ(meeting["ok"]["template_id"], "standup") << meeting;
  EXPECT_EQ(meeting["ok"]["transcription_model"], "parakeet-tdt-0.6b-v3-quality");
  EXPECT_EQ(meeting["ok"]["auto_summary"], false);
  // Each variant copies the accepted request and changes one field, so the error can only come
  // from that field.
  json whisper = preferences;
  whisper["transcriptionModel"] = "whisper";
  EXPECT_EQ(framed("update_meeting_preferences", whisper), err("Parakeet is the transcription engine used by Tovalmie"));
  json ghost = preferences;
  ghost["id"] = "ghost";
  EXPECT_EQ(framed("update_meeting_preferences", ghost), err("Meeting not found"));

  EXPECT_EQ(framed("open_url", {{"url", "https://tovalmie.app/help"}}), ok(nullptr));
  // Same host and path as the accepted address, so the scheme alone causes the refusal.
  EXPECT_EQ(framed("open_url", {{"url", "http://tovalmie.app/help"}}),
            err("Only https URLs and the Tovalmie support email are allowed"));
  EXPECT_EQ(recorder_.launched_uris, std::vector<std::string>{"https://tovalmie.app/help"});
  EXPECT_EQ(framed("open_privacy_settings", {{"pane", "camera"}}), err("Unknown privacy pane"));
}

}  // namespace
}  // namespace tovalmie
