// Registration of the meeting library, export, notes, summary template and job
// commands. Threads: call once at start-up, before the first message.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "app/state.h"

namespace tovalmie {

// "list_meetings", "get_meeting_transcript_segments", "rename_meeting",
// "add_meeting_highlight", "rename_speaker", "update_transcript_segment",
// "replace_all_transcript_text", "delete_meeting", "get_meetings_storage_usage",
// "export_meeting".
std::expected<void, std::string> register_library_commands(Dispatcher& dispatcher, std::shared_ptr<AppState> state);

// "save_meeting_summary", "save_meeting_note", the five template commands,
// "list_processing_jobs", "clear_finished_jobs".
std::expected<void, std::string> register_notes_commands(Dispatcher& dispatcher, std::shared_ptr<AppState> state);

}  // namespace tovalmie
