// Registration of the notes, summary template and job commands: "save_meeting_summary",
// "save_meeting_note", "list_summary_templates", "save_summary_template",
// "delete_summary_template", "import_summary_template", "export_summary_template",
// "list_processing_jobs" and "clear_finished_jobs".
//
// Threads: call once at start-up, before the first message.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/dispatcher.h"
#include "core/state.h"

namespace tovalmie {

std::expected<void, std::string> register_notes_commands(Dispatcher& dispatcher, std::shared_ptr<AppState> state);

}  // namespace tovalmie
