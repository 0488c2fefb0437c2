// The page's commands: names, arguments in decoding order, and where each runs. The
// names here are part of the interface with the page; so are the worker names, which
// lead the answer when a worker fails.
#include <algorithm>

#include "core/dispatcher.h"

namespace tovalmie {
namespace {

using K = ArgKind;

// The row carries no worker name, so a throw in its body is answered with the exception's text
// alone. The three scheduling flags (`large_off_main`, `saves_meeting_files`, `touches_meetings`)
// keep their default of false; with them off, `invoke_handler` decodes, runs and answers on its
// own calling thread before it returns, so a slow body holds that thread.
CommandSpec main_cmd(std::string_view name, std::vector<ArgSpec> args = {}) {
  // `name` and the keys in `args` are stored as views, not copied, so callers pass string
  // literals; a temporary string here would leave the row pointing at freed text.
  return {name, std::move(args), RunsOn::Main};
}
// Decoding and body both run inside one spawned task, so even an argument error is answered from
// there and not from the caller's thread. As with a main row, a throw gets no lead-in.
CommandSpec task_cmd(std::string_view name, std::vector<ArgSpec> args = {}) {
  return {name, std::move(args), RunsOn::Task};
}
// The arguments are decoded in a task first, and only a message that decodes goes on to the
// blocking pool, so a bad one never takes up a pool thread. `args` has no default because `worker`
// and `end` follow it: a command without arguments passes `{}`. An empty `worker` drops the
// lead-in altogether, and `end` then has no effect.
CommandSpec worker_cmd(std::string_view name, std::vector<ArgSpec> args, std::string_view worker, WorkerEnd end) {
  return {name, std::move(args), RunsOn::Worker, worker, end};
}

// These two choose only a word in the error text, not how the worker runs. If a "Meeting library"
// body with `kFailed` throws "disk full", the page gets "Meeting library worker failed: disk
// full"; with `kStopped` it would read "Meeting library worker stopped: disk full". Argument
// errors, and errors the body returns instead of throwing, are passed on without this lead-in.
constexpr auto kStopped = WorkerEnd::Stopped;
constexpr auto kFailed = WorkerEnd::Failed;

// Argument order within a row can be seen by the page, because decoding stops at the first
// failure: `rename_speaker` sent with `{}` complains about `meetingId` only, and a bytes payload
// is always refused in the name of the first key. The order of the rows themselves matters only if
// a name appears twice, since lookup takes the first match and `register_command` refuses a second
// registration. An `AnyJson` argument such as `updates` or `extensions` must be present, though
// null is accepted; only the optional kinds may be left out.
std::vector<CommandSpec> build_table() {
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
      // Services of the shell around the page (app/shell_services.h): filled by the
      // desktop, or in --serve by a refusing stand-in or the scriptable test shell.
      main_cmd("shell_app_version"),
      task_cmd("shell_open_dialog", {{"directory", K::Boolean}, {"title", K::OptionalText},
                                     {"defaultPath", K::OptionalText}, {"extensions", K::AnyJson}}),
      task_cmd("shell_save_dialog", {{"title", K::OptionalText}, {"defaultPath", K::OptionalText},
                                     {"filterName", K::OptionalText}, {"extensions", K::AnyJson}}),
      task_cmd("shell_write_clipboard", {{"text", K::Text}}),
      task_cmd("shell_notification_permission", {{"request", K::Boolean}}),
      task_cmd("shell_notify", {{"title", K::Text}, {"body", K::Text}}),
      task_cmd("shell_register_shortcut", {{"accelerator", K::Text}}),
      task_cmd("shell_unregister_shortcut", {{"accelerator", K::Text}}),
      task_cmd("shell_window", {{"action", K::Text}}),
      // The test shell's controls (`--serve --test-shell` only).
      main_cmd("test_shell_answer_dialog", {{"path", K::OptionalText}}),
      main_cmd("test_shell_records"),
      main_cmd("test_shell_press_shortcut", {{"accelerator", K::Text}}),
      main_cmd("test_shell_drop", {{"type", K::Text}, {"paths", K::AnyJson}}),
  };
}

}  // namespace

// The span covers every row in the order written above and stays usable until the program's static
// objects are destroyed.
std::span<const CommandSpec> command_table() {
  // Built on the first call and only once, even when several threads arrive together, as the
  // language guarantees for a local static. Being const, the vector never grows or moves its rows,
  // which keeps the spans and row pointers handed out valid. Without `static`, the returned span
  // would point into a vector destroyed on return.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// Returns the row for an exact, case-sensitive name, or null when there is none, so callers must
// test the result. The pointer leads into the shared table: it must not be freed, and a caller
// that wants different flags has to copy the row first.
const CommandSpec* find_command_spec(std::string_view name) {
  const auto table = command_table();
  // A linear scan that compares only each row's `name`, through the projection.
  const auto it = std::ranges::find(table, name, &CommandSpec::name);
  // `table` is a local span, but the iterator refers to the static vector's elements, so the
  // address taken here outlives this function.
  return it == table.end() ? nullptr : &*it;
}

}  // namespace tovalmie
