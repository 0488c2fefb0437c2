// The notes commands: a meeting's summary and notes, the summary templates and the
// processing jobs. Each is one row or one small file, so they run on the main thread,
// except the saves that rewrite a meeting's text files.
#include "app/commands/area.h"
#include "meeting/export_meeting.h"
#include "meeting/jobs.h"
#include "meeting/library_edits.h"
#include "meeting/page_json.h"
#include "meeting/templates.h"

namespace tovalmie {
namespace {

using K = ArgKind;

CommandReply save_meeting_summary_command(const CommandContext& context, const CommandArgs& args) {
  auto library = context.state->library.lock();
  return json_reply(save_meeting_summary(*library, args.text("id"), args.text("text")));
}

// Takes the settings lock for the note key, then the library lock.
CommandReply save_meeting_note_command(const CommandContext& context, const CommandArgs& args) {
  return json_reply(save_meeting_note(*context.state, args.text("id"), args.text("actionId"), args.text("text")));
}

CommandReply list_summary_templates_command(const CommandContext& context, const CommandArgs&) {
  return json_reply(summary_templates_with_builtins(context.state->library.lock()->db));
}

// The record's reader words a missing or mistyped key like the argument decoder does.
CommandReply save_summary_template_command(const CommandContext& context, const CommandArgs& args) {
  auto read = read_as<SummaryTemplate>(node_from_value(args.json("template")));
  if (!read) return std::unexpected(invalid_args_text("save_summary_template", "template", read.error().message));
  return json_reply(upsert_summary_template(context.state->library.lock()->db, std::move(*read)));
}

CommandReply delete_summary_template_command(const CommandContext& context, const CommandArgs& args) {
  return null_reply(delete_summary_template(context.state->library.lock()->db, args.text("id")));
}

CommandReply import_summary_template_command(const CommandContext& context, const CommandArgs& args) {
  return json_reply(import_summary_template(context.state->library.lock()->db, args.text("path")));
}

CommandReply export_summary_template_command(const CommandContext& context, const CommandArgs& args) {
  return null_reply(
      export_summary_template(context.state->library.lock()->db, args.text("id"), args.text("path"), own_folders()));
}

CommandReply list_processing_jobs_command(const CommandContext& context, const CommandArgs&) {
  return serialize_processing_jobs(query_recent_jobs(context.state->library.lock()->db));
}

CommandReply clear_finished_jobs_command(const CommandContext& context, const CommandArgs&) {
  return json_reply(clear_finished_jobs(context.state->library.lock()->db));
}

}  // namespace

AreaCommands notes_commands() {
  return {
      // These rewrite the meeting's text files: see `meeting_save_row`.
      {meeting_save_row("save_meeting_summary", {{"id", K::Text}, {"text", K::Text}}), save_meeting_summary_command},
      {meeting_save_row("save_meeting_note", {{"id", K::Text}, {"actionId", K::Text}, {"text", K::Text}}),
       save_meeting_note_command},
      {main_row("list_summary_templates"), list_summary_templates_command},
      // A pasted prompt can be megabytes: see `save_row`.
      {save_row("save_summary_template", {{"template", K::Template}}), save_summary_template_command},
      {main_row("delete_summary_template", {{"id", K::Text}}), delete_summary_template_command},
      {main_row("import_summary_template", {{"path", K::Text}}), import_summary_template_command},
      {main_row("export_summary_template", {{"id", K::Text}, {"path", K::Text}}), export_summary_template_command},
      {main_row("list_processing_jobs"), list_processing_jobs_command},
      {main_row("clear_finished_jobs"), clear_finished_jobs_command},
  };
}

}  // namespace tovalmie
