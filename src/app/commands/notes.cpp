// The notes commands: a meeting's summary and notes, the summary templates and the
// processing jobs. Each is one row or one small file, so all run on the main thread.
#include "app/commands/area.h"

namespace tovalmie {
namespace {

using K = ArgKind;

}  // namespace

AreaCommands notes_commands() {
  return {
      {main_row("save_meeting_summary", {{"id", K::Text}, {"text", K::Text}})},
      {main_row("save_meeting_note", {{"id", K::Text}, {"actionId", K::Text}, {"text", K::Text}})},
      {main_row("list_summary_templates")},
      {main_row("save_summary_template", {{"template", K::Template}})},
      {main_row("delete_summary_template", {{"id", K::Text}})},
      {main_row("import_summary_template", {{"path", K::Text}})},
      {main_row("export_summary_template", {{"id", K::Text}, {"path", K::Text}})},
      {main_row("list_processing_jobs")},
      {main_row("clear_finished_jobs")},
  };
}

}  // namespace tovalmie
