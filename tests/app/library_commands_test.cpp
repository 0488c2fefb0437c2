// The library, export, notes, template and job commands called through the dispatcher
// the way the shells call them: every command answers, with its arguments decoded.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "app/commands.h"
#include "meeting/export_captions.h"
#include "meeting/meeting_list.h"
#include "meeting/page_json.h"
#include "support/app_state.h"
#include "support/meeting_rows.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "util/fs.h"
#include "util/time.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::insert_meeting;
using testing::insert_segment;
using testing::sample_meeting;

class LibraryCommands : public testing::AppStateTest {
 protected:
  void SetUp() override {
    AppStateTest::SetUp();
    ASSERT_TRUE(register_commands(dispatcher_, CommandContext{.shell = shell_.shell(), .state = state_}));
    fs::create_directories(folder_);
    fs::create_directories(tmp_ / "out");
    ASSERT_TRUE(write_file(folder_ / "microphone.wav", std::string(100, 'm')));
    meeting_.microphone_path = (folder_ / "microphone.wav").string();
    meeting_.system_audio_path = "";
    meeting_.transcript = "banana split";
    auto library = this->library();
    insert_meeting(library->db, meeting_);
    insert_segment(library->db, "m1", {0.0, 1.0, "banana", std::string("Bo")});
    insert_segment(library->db, "m1", {1.0, 2.0, "split", std::nullopt});
  }
  void TearDown() override { EXPECT_TRUE(shutdown_runtime(runtime_, std::chrono::seconds(10))); }

  // Sends a call without waiting for its answer, as a page that does not await it.
  std::future<CommandReply> send(std::string name, json args = json::object()) {
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto future = answer->get_future();
    CommandMessage message{name, std::move(args), [answer](CommandReply reply) { answer->set_value(std::move(reply)); }};
    if (!invoke_handler(dispatcher_, std::move(message)))
      answer->set_value(std::unexpected(command_not_found_text(name)));
    return future;
  }
  static CommandReply answered(std::future<CommandReply>& future) {
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::unexpected("no answer");
    return future.get();
  }
  CommandReply call(std::string name, json args = json::object()) {
    auto future = send(std::move(name), std::move(args));
    return answered(future);
  }

  // The reply read as JSON, or the error text as a JSON string.
  json answer(std::string name, json args = json::object()) {
    const CommandReply reply = call(name, std::move(args));
    if (!reply) return json("error: " + reply.error());
    return json::parse(*reply);
  }

  // Own folders follow the environment: the data folder is kept apart from the output.
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_ / "xdg-data").string()};
  testing::RecordingShell shell_;
  Runtime runtime_ = make_runtime();
  Dispatcher dispatcher_ = make_dispatcher(runtime_);
  fs::path folder_ = tmp_ / "recordings" / "m1";
  Meeting meeting_ = sample_meeting("m1");
};

// Meetings recorded straight into the home folder are played from their own folders, so
// a renamed one is allowed under its new name.
TEST_F(LibraryCommands, ARenamedMeetingIsPlayedFromItsNewFolder) {
  testing::ScopedEnv home("HOME", (tmp_ / "recordings").string());
  const json renamed = answer("rename_meeting", {{"id", "m1"}, {"title", "Planning"}});
  const fs::path folder = fs::path(renamed["microphone_path"].get<std::string>()).parent_path();
  EXPECT_NE(folder, folder_);
  EXPECT_EQ(shell_.playback_folders, std::vector<fs::path>{fs::canonical(folder)});
  EXPECT_EQ(answer("rename_meeting", {{"id", "nobody"}, {"title", "x"}}), "error: Meeting not found");
  EXPECT_EQ(shell_.playback_folders.size(), 1u);
}

TEST_F(LibraryCommands, EveryCommandAnswersThroughTheDispatcher) {
  const std::string out = (tmp_ / "out").string();
  EXPECT_EQ(call("list_meetings"), "[" + serialize_meeting(meeting_) + "]");
  EXPECT_EQ(answer("get_meeting_transcript_segments", {{"id", "m1"}}).size(), 2u);
  const json renamed = answer("rename_meeting", {{"id", "m1"}, {"title", "  Planning  "}});
  EXPECT_EQ(renamed["title"], "Planning");
  // The folder follows the title.
  const fs::path folder = fs::path(renamed["microphone_path"].get<std::string>()).parent_path();
  EXPECT_EQ(folder.filename(), format_local(parse_rfc3339(meeting_.started_at).value(), "%Y-%m-%d %H%M") + " Planning");
  // Titles are cleaned as a new recording's: cut to 160 characters, a default when blank.
  EXPECT_EQ(answer("rename_meeting", {{"id", "nobody"}, {"title", "x"}}), "error: Meeting not found");
  EXPECT_EQ(answer("rename_meeting", {{"id", "m1"}, {"title", std::string(200, 'x')}})["title"], std::string(160, 'x'));
  EXPECT_TRUE(answer("rename_meeting", {{"id", "m1"}, {"title", " \t "}})["title"].get<std::string>().starts_with(
      "Meeting · "));
  const json planning = answer("rename_meeting", {{"id", "m1"}, {"title", "Planning"}});
  const fs::path folder_now = fs::path(planning["microphone_path"].get<std::string>()).parent_path();
  EXPECT_EQ(folder_now, folder);
  EXPECT_EQ(answer("add_meeting_highlight"), "error: No meeting is being recorded");
  EXPECT_EQ(answer("rename_speaker", {{"meetingId", "m1"}, {"currentName", "bo"}, {"newName", "Al"}, {"merge", false}})[0]
                  ["speaker"],
            "Al");
  EXPECT_EQ(answer("update_transcript_segment", {{"meetingId", "m1"},
                                                 {"startSeconds", 0},
                                                 {"originalText", "banana"},
                                                 {"newText", "banana!"},
                                                 {"speaker", nullptr}})[0]["speaker"],
            "Al");
  EXPECT_EQ(answer("replace_all_transcript_text", {{"meetingId", "m1"}, {"search", "a"}, {"replacement", "o"}})[0]["text"],
            "bonono!");
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(folder)) bytes += entry.file_size();
  EXPECT_EQ(call("get_meetings_storage_usage"), fmt::format(R"({{"total_bytes":{},"meeting_count":1}})", bytes));
  EXPECT_EQ(call("export_meeting", {{"id", "m1"}, {"format", "vtt"}, {"destination", out + "/m.vtt"}}), "null");
  EXPECT_EQ(read_file(tmp_ / "out" / "m.vtt"), "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n<v Al>bonono!\n\n"
                                               "00:00:01.000 --> 00:00:02.000\nsplit\n\n");
  EXPECT_EQ(call("export_meeting", {{"id", "m1"}, {"format", "vtt"}, {"destination", (tmp_ / "xdg-data" / "tovalmie" / "x").string()}}),
            CommandReply(std::unexpected("Choose a destination outside Tovalmie's own folders")));

  EXPECT_EQ(answer("save_meeting_summary", {{"id", "m1"}, {"text", " Sum "}})["summary"], "Sum");
  EXPECT_EQ(answer("save_meeting_note", {{"id", "m1"}, {"actionId", "custom_prompt"}, {"text", "N"}})["local_notes"],
            (json{{"custom_prompt", "N"}, {"summary_prompt", "Sum"}}));
  EXPECT_EQ(answer("list_summary_templates").size(), 5u);
  const json saved = answer("save_summary_template",
                            {{"template", {{"id", " "}, {"name", "Mine"}, {"description", ""}, {"prompt", "# Mine\nAsk"}, {"built_in", false}}}});
  ASSERT_TRUE(saved.is_object()) << saved;
  EXPECT_EQ(call("save_summary_template", {{"template", {{"id", ""}, {"name", "x"}}}}),
            CommandReply(std::unexpected(
                invalid_args_text("save_summary_template", "template", "missing field `description`"))));
  EXPECT_EQ(call("export_summary_template", {{"id", saved["id"]}, {"path", out + "/mine.md"}}), "null");
  EXPECT_EQ(answer("import_summary_template", {{"path", out + "/mine.md"}})["name"], "Mine");
  EXPECT_EQ(call("delete_summary_template", {{"id", saved["id"]}}), "null");
  EXPECT_EQ(answer("list_summary_templates").size(), 6u);
  EXPECT_EQ(call("list_processing_jobs"), "[]");
  EXPECT_EQ(call("clear_finished_jobs"), "0");

  EXPECT_EQ(call("delete_meeting", {{"id", "m1"}}), "null");
  EXPECT_EQ(call("delete_meeting", {{"id", "m1"}}), CommandReply(std::unexpected("Meeting not found")));
  EXPECT_EQ(call("list_meetings"), "[]");
  EXPECT_FALSE(fs::exists(folder));
}

// A page that sends a command right after a save, without waiting for the save's
// answer, gets what it would have got had it waited: although the saves run off the
// main thread, every later read or change of the meeting sees them. Each round sends
// all its calls before reading any answer; a command that overtook its save showed the
// old text, title or summary in most rounds.
TEST_F(LibraryCommands, ACommandSentRightAfterASaveSeesIt) {
  const fs::path out = tmp_ / "out";
  std::string text = "banana";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string edited = fmt::format("edit {} done", round), title = fmt::format("Sync {} done", round),
                      summary = fmt::format("Summary {} done", round);
    auto edit = send("update_transcript_segment",
                     {{"meetingId", "m1"}, {"startSeconds", 0}, {"originalText", text}, {"newText", edited}});
    auto export_after_edit =
        send("export_meeting", {{"id", "m1"}, {"format", "text"}, {"destination", (out / "edit.txt").string()}});
    auto segments = send("get_meeting_transcript_segments", {{"id", "m1"}});
    auto rename = send("rename_meeting", {{"id", "m1"}, {"title", title}});
    auto list = send("list_meetings");
    auto save_summary = send("save_meeting_summary", {{"id", "m1"}, {"text", summary}});
    auto export_after_summary =
        send("export_meeting", {{"id", "m1"}, {"format", "markdown"}, {"destination", (out / "summary.md").string()}});

    ASSERT_TRUE(answered(edit)) << "the edit failed";
    text = edited;
    EXPECT_EQ(answered(export_after_edit), "null");
    EXPECT_NE(read_file(out / "edit.txt").value_or("").find(edited), std::string::npos) << "the export missed the edit";
    const CommandReply read = answered(segments);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(json::parse(*read)[0]["text"], edited) << "the segments missed the edit";
    ASSERT_TRUE(answered(rename));
    const CommandReply listed = answered(list);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(json::parse(*listed)[0]["title"], title) << "the list missed the rename";
    ASSERT_TRUE(answered(save_summary));
    EXPECT_EQ(answered(export_after_summary), "null");
    const std::string markdown = read_file(out / "summary.md").value_or("");
    EXPECT_NE(markdown.find(summary), std::string::npos) << "the export missed the summary";
    EXPECT_NE(markdown.find(title), std::string::npos) << "the export missed the rename";
  }
}

// A delete sent right after an edit or a rename of the same meeting comes after it: the
// save is answered, not refused for a meeting that is gone, and nothing of the meeting
// is left (a save that ran after the delete rewrote its text files into a new folder).
TEST_F(LibraryCommands, ADeleteSentRightAfterASaveComesAfterIt) {
  const fs::path parent = tmp_ / "deleted";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    Meeting meeting = sample_meeting(fmt::format("d{}", round));
    const fs::path folder = parent / meeting.id;
    fs::create_directories(folder);
    ASSERT_TRUE(write_file(folder / "microphone.wav", std::string(100, 'm')));
    meeting.microphone_path = (folder / "microphone.wav").string();
    meeting.system_audio_path = "";
    {
      auto library = this->library();
      insert_meeting(library->db, meeting);
      insert_segment(library->db, meeting.id, {0.0, 1.0, "hello", std::nullopt});
    }
    auto save = round % 2 == 0 ? send("update_transcript_segment", {{"meetingId", meeting.id},
                                                                    {"startSeconds", 0},
                                                                    {"originalText", "hello"},
                                                                    {"newText", "hello there"}})
                               : send("rename_meeting", {{"id", meeting.id}, {"title", "Gone soon"}});
    auto deleted = send("delete_meeting", {{"id", meeting.id}});
    const CommandReply saved = answered(save);
    EXPECT_TRUE(saved) << saved.error();
    EXPECT_EQ(answered(deleted), "null");
    EXPECT_TRUE(fs::is_empty(parent)) << "left behind: " << fs::directory_iterator(parent)->path();
  }
}

// The list is written without the library lock: while its writing is held, the lock is
// free and a main-thread command that needs it (the jobs list, which the page loads
// beside the meetings at start) is answered at once. Under the lock, a list of 100,000
// meetings held the main thread for a second and more.
TEST_F(LibraryCommands, AListBeingWrittenHoldsNoLock) {
  std::promise<bool> writing;
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  set_list_writing_hook_for_testing([&, gone] {
    writing.set_value(state_->library.try_lock().has_value());
    gone.wait();
  });
  struct Unhook {
    ~Unhook() { set_list_writing_hook_for_testing({}); }
  } unhook;
  auto list = send("list_meetings");
  auto lock_free = writing.get_future();
  ASSERT_EQ(lock_free.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const bool free = lock_free.get();
  EXPECT_TRUE(free) << "the list was written under the library lock";
  if (free) {
    EXPECT_EQ(call("list_processing_jobs"), "[]");
  }
  go.set_value();
  EXPECT_EQ(answered(list), "[" + serialize_meeting(meeting_) + "]");
}

}  // namespace
}  // namespace tovalmie
