// The command areas joined: every row of the page's table, unchanged, and registration
// that refuses a repeated name.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/app_state.h"
#include "support/page_commands.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

std::string describe(const CommandSpec& row) {
  std::string text = std::string(row.name) + "(";
  for (const ArgSpec& arg : row.args) text += std::string(arg.key) + ":" + std::to_string(int(arg.kind)) + " ";
  text += ") runs " + std::to_string(int(row.runs));
  if (row.runs == RunsOn::Worker)
    text += " worker \"" + std::string(row.worker) + "\" end " + std::to_string(int(row.worker_end));
  return text;
}

TEST(CommandAreas, TheJoinedRowsAreThePageTable) {
  std::map<std::string_view, std::string> joined;
  for (const AreaCommand& command : all_commands())
    EXPECT_TRUE(joined.emplace(command.row.name, describe(command.row)).second) << "twice: " << command.row.name;

  std::map<std::string_view, std::string> page;
  for (const CommandSpec& row : page_command_table()) page.emplace(row.name, describe(row));
  ASSERT_EQ(page.size(), 69u);
  EXPECT_EQ(joined, page);
}

// The saves that rewrite a meeting's files always leave the main thread; a pasted
// template leaves it when large; nothing else does (update_settings and open_url need
// the main thread).
TEST(CommandAreas, TheSavesOfUserTextMayLeaveTheMainThread) {
  std::set<std::string_view> when_large, always;
  for (const AreaCommand& command : all_commands()) {
    if (!command.row.large_off_main && !command.row.saves_meeting_files) continue;
    EXPECT_EQ(command.row.runs, RunsOn::Main) << command.row.name;
    (command.row.saves_meeting_files ? always : when_large).insert(command.row.name);
  }
  EXPECT_EQ(always, (std::set<std::string_view>{"rename_meeting", "add_meeting_highlight", "rename_speaker",
                                                "update_transcript_segment", "replace_all_transcript_text",
                                                "save_meeting_summary", "save_meeting_note"}));
  EXPECT_EQ(when_large, (std::set<std::string_view>{"save_summary_template"}));
}

// The commands that read or change stored meetings take their turn behind the saves
// sent before them; the others (jobs, templates, settings, levels) never wait for a
// save. The main ones among them may run on the pool: none needs the main thread.
TEST(CommandAreas, TheCommandsThatTouchMeetingsComeAfterTheSaves) {
  std::set<std::string_view> touching;
  for (const AreaCommand& command : all_commands())
    if (command.row.touches_meetings) touching.insert(command.row.name);
  EXPECT_EQ(touching, (std::set<std::string_view>{"list_meetings", "get_meeting_transcript_segments", "delete_meeting",
                                                  "get_meetings_storage_usage", "export_meeting",
                                                  "update_meeting_preferences", "stop_meeting_recording",
                                                  "retry_meeting_processing", "apply_audio_retention"}));
}

TEST(CommandAreas, EveryBodyIsRegistered) {
  testing::TempDir tmp;
  CommandContext context{.shell = {}, .state = testing::make_app_state(tmp.path())};
  ASSERT_NE(context.state, nullptr);
  Dispatcher dispatcher = make_dispatcher(make_runtime());
  ASSERT_TRUE(register_commands(dispatcher, context));

  std::set<std::string_view> rows;
  for (const AreaCommand& command : all_commands()) {
    EXPECT_NE(command.body, nullptr) << command.row.name;
    rows.insert(command.row.name);
  }
  std::set<std::string_view> registered;
  for (const auto& [name, entry] : dispatcher.commands) registered.insert(entry.spec->name);
  EXPECT_EQ(registered, rows);
  EXPECT_TRUE(shutdown_runtime(dispatcher.runtime, std::chrono::seconds(10)));
}

TEST(CommandAreas, RegistrationRefusesARepeatedNameAndAMissingState) {
  testing::TempDir tmp;
  CommandContext context{.shell = {}, .state = testing::make_app_state(tmp.path())};
  ASSERT_NE(context.state, nullptr);
  Dispatcher dispatcher = make_dispatcher(make_runtime());
  ASSERT_TRUE(register_command(dispatcher, "list_models", [](const CommandArgs&) -> CommandReply { return "[]"; }));
  auto twice = register_commands(dispatcher, context);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("list_models"), std::string::npos) << twice.error();

  Dispatcher empty = make_dispatcher(dispatcher.runtime);
  EXPECT_FALSE(register_commands(empty, CommandContext{}));
  EXPECT_TRUE(shutdown_runtime(dispatcher.runtime, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tovalmie
