// The page's 69 commands as the page calls them: names, arguments in decoding order,
// where each runs and the worker's name. A fixed copy, so that a row changed or lost in
// the command areas shows as a test failure; the dispatcher tests take realistic rows
// from it.
#pragma once

#include <algorithm>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/dispatcher.h"

namespace tovalmie {
namespace page_commands_detail {

using K = ArgKind;

// Builds a row that names no worker: the trailing members of CommandSpec keep whatever defaults
// that type gives them. The name is taken as a view. The rows below pass string literals, which
// live as long as the program, so pass nothing shorter-lived here.
inline CommandSpec main_cmd(std::string_view name, std::vector<ArgSpec> args = {}) {
  return {name, std::move(args), RunsOn::Main};
}
// Differs from main_cmd only in the place it sets, so moving a command between the two means
// changing just the helper its row calls.
inline CommandSpec task_cmd(std::string_view name, std::vector<ArgSpec> args = {}) {
  return {name, std::move(args), RunsOn::Task};
}
// Nothing has a default here, unlike in the two helpers above: a worker row has to state its
// arguments, worker name and end. A row without arguments therefore writes {} in second place, as
// stop_meeting_recording does, which keeps the worker name and the end in their own positions.
inline CommandSpec worker_cmd(std::string_view name, std::vector<ArgSpec> args, std::string_view worker,
                              WorkerEnd end) {
  // The values are matched to the members of CommandSpec by position, so this order has to follow
  // the order in which that type declares them.
  return {name, std::move(args), RunsOn::Worker, worker, end};
}

// Short forms that keep the worker rows readable. Each worker row picks one of the two explicitly,
// and rows that share a worker name can be compared by it: both "Meeting processing" rows use
// kStopped.
inline constexpr auto kStopped = WorkerEnd::Stopped;
inline constexpr auto kFailed = WorkerEnd::Failed;

// Makes a fresh vector on each call; page_command_table below keeps one for everybody. Within a
// row the order of the arguments is part of what is fixed: retry_meeting_processing has "id" first
// and "allowLowMemory" second, and swapping them would describe a different command. The order of
// the rows matters less, since find_page_command goes by name, but of two rows with one name it
// would only ever find the first.
inline std::vector<CommandSpec> build_page_command_table() {
  // The elements of an initializer list are const, so the vector copies the rows out of it rather
  // than moving them. CommandSpec has to stay copyable for this to compile.
  return {
      // Settings
      main_cmd("open_url", {{"url", K::Text}}),
      main_cmd("get_settings"),
      main_cmd("update_settings", {{"updates", K::AnyJson}}),
      main_cmd("get_audio_inputs"),
      main_cmd("update_meeting_preferences", {{"id", K::Text},
                                              {"templateId", K::OptionalText},
                                              {"transcriptionModel", K::OptionalText},
                                              {"language", K::OptionalText},
                                              {"autoSummary", K::Boolean}}),
      // Recording
      worker_cmd("start_meeting_recording", {{"title", K::Text}, {"microphoneName", K::OptionalText}},
                 "Meeting recorder", kStopped),
      worker_cmd("stop_meeting_recording", {}, "Meeting processing", kStopped),
      worker_cmd("retry_meeting_processing", {{"id", K::Text}, {"allowLowMemory", K::OptionalBoolean}},
                 "Meeting processing", kStopped),
      main_cmd("cancel_meeting_processing", {{"id", K::Text}}),
      main_cmd("get_meeting_audio_levels"),
      main_cmd("is_meeting_recording"),
      worker_cmd("get_recording_check", {{"id", K::Text}}, "", kFailed),
      // Import, microphone test and retention
      worker_cmd("import_audio_file", {{"path", K::Text}}, "Audio import", kStopped),
      worker_cmd("start_mic_test", {{"microphoneName", K::OptionalText}}, "Microphone test", kFailed),
      main_cmd("stop_mic_test"),
      main_cmd("get_mic_test_level"),
      worker_cmd("apply_audio_retention", {}, "Audio retention", kStopped),
      // Meeting library
      worker_cmd("list_meetings", {}, "Meeting library", kFailed),
      worker_cmd("get_meeting_transcript_segments", {{"id", K::Text}}, "Transcript library", kFailed),
      main_cmd("rename_meeting", {{"id", K::Text}, {"title", K::Text}}),
      main_cmd("add_meeting_highlight"),
      main_cmd("rename_speaker",
               {{"meetingId", K::Text}, {"currentName", K::Text}, {"newName", K::Text}, {"merge", K::Boolean}}),
      main_cmd("update_transcript_segment", {{"meetingId", K::Text},
                                             {"startSeconds", K::Number},
                                             {"originalText", K::Text},
                                             {"newText", K::Text},
                                             {"speaker", K::OptionalText}}),
      main_cmd("replace_all_transcript_text", {{"meetingId", K::Text}, {"search", K::Text}, {"replacement", K::Text}}),
      main_cmd("delete_meeting", {{"id", K::Text}}),
      worker_cmd("get_meetings_storage_usage", {}, "Storage usage", kFailed),
      // Export
      main_cmd("export_meeting", {{"id", K::Text}, {"format", K::Text}, {"destination", K::Text}}),
      // Notes, templates and jobs
      main_cmd("save_meeting_summary", {{"id", K::Text}, {"text", K::Text}}),
      main_cmd("save_meeting_note", {{"id", K::Text}, {"actionId", K::Text}, {"text", K::Text}}),
      main_cmd("list_summary_templates"),
      main_cmd("save_summary_template", {{"template", K::Template}}),
      main_cmd("delete_summary_template", {{"id", K::Text}}),
      main_cmd("import_summary_template", {{"path", K::Text}}),
      main_cmd("export_summary_template", {{"id", K::Text}, {"path", K::Text}}),
      main_cmd("list_processing_jobs"),
      main_cmd("clear_finished_jobs"),
      // System
      main_cmd("enable_autostart"),
      main_cmd("disable_autostart"),
      main_cmd("is_autostart_enabled"),
      main_cmd("check_permissions"),
      task_cmd("open_privacy_settings", {{"pane", K::Text}}),
      main_cmd("open_recording_folder"),
      main_cmd("open_meeting_folder", {{"path", K::Text}}),
      main_cmd("log_ui_diagnostic",
               {{"kind", K::Text}, {"panel", K::Text}, {"visiblePanels", K::Count}, {"line", K::Count}}),
      // Updates and models
      main_cmd("get_update_status"),
      task_cmd("force_check_update"),
      main_cmd("list_models"),
      task_cmd("download_model", {{"id", K::Text}}),
      main_cmd("cancel_model_download", {{"id", K::Text}}),
      worker_cmd("set_model", {{"model", K::Text}, {"engineType", K::OptionalText}}, "Model selection", kFailed),
      // Absent features
      main_cmd("get_speaker_detection_status"),
      task_cmd("download_speaker_detection_models"),
      main_cmd("cancel_speaker_detection_download"),
      task_cmd("start_speaker_labeling", {{"meetingId", K::Text}, {"redo", K::Boolean}}),
      main_cmd("cancel_speaker_labeling", {{"meetingId", K::Text}}),
      main_cmd("speaker_labeling_state"),
      worker_cmd("generate_meeting_note", {{"meetingId", K::Text}, {"actionId", K::Text}, {"prompt", K::Text}},
                 "Note", kFailed),
      main_cmd("cancel_meeting_note"),
      main_cmd("get_meeting_detection_status"),
      main_cmd("get_meeting_detection_diagnostics"),
      main_cmd("get_calendar_integration_status"),
      main_cmd("get_calendar_integration_diagnostics"),
      task_cmd("request_calendar_access"),
      worker_cmd("list_upcoming_calendar_events", {{"hours", K::OptionalCount}}, "Calendar query", kStopped),
      task_cmd("get_outlook_calendar_status"),
      task_cmd("start_outlook_calendar_sign_in"),
      task_cmd("complete_outlook_calendar_sign_in"),
      task_cmd("disconnect_outlook_calendar"),
      task_cmd("list_upcoming_outlook_events", {{"hours", K::OptionalCount}}),
  };
}

}  // namespace page_commands_detail

// Gives a read-only view of the one shared table. The rows stay where they are until the program's
// static objects are destroyed, so callers may hold on to the span, or to pointers into it,
// without copying.
inline std::span<const CommandSpec> page_command_table() {
  // Built by the first call, and by one thread only if several arrive together, as the language
  // guarantees for local statics. Because the function is inline, all source files that include
  // this header share the same vector.
  static const std::vector<CommandSpec> table = page_commands_detail::build_page_command_table();
  return table;
}

// The row named exactly `name`, or null.
inline const CommandSpec* find_page_command(std::string_view name) {
  // This span is a local copy, but the rows it refers to belong to the static vector, so the
  // pointer returned below outlives it.
  const auto table = page_command_table();
  // Compares the whole name, case included, row by row from the top: "get_settings" stops at the
  // second row, while "get_setting" runs through to the end and gives null.
  const auto it = std::ranges::find(table, name, &CommandSpec::name);
  return it == table.end() ? nullptr : &*it;
}

// Registers `body` under the page's row of that name; fails for a name the page does
// not have, as for a repeated one.
inline std::expected<void, std::string> register_command(Dispatcher& dispatcher, std::string_view name,
                                                         CommandBody body) {
  // The row supplies the arguments and the place to run, so a test gives only a name and a body
  // and cannot register a signature that differs from the table.
  const CommandSpec* row = find_page_command(name);
  // Has to come before the row is dereferenced below. On this path the dispatcher is left
  // untouched and `body` is destroyed with the parameters.
  if (row == nullptr) return std::unexpected(fmt::format("There is no command {} to register", name));
  // Passing a CommandSpec instead of a name selects the other overload, so this is not recursion.
  // Its result, error included, goes back to the caller unchanged.
  return register_command(dispatcher, *row, std::move(body));
}

}  // namespace tovalmie
