// Registration of the meeting library and export commands: "list_meetings",
// "get_meeting_transcript_segments", "rename_meeting", "add_meeting_highlight",
// "rename_speaker", "update_transcript_segment", "replace_all_transcript_text",
// "delete_meeting", "get_meetings_storage_usage" and "export_meeting".
//
// Threads: call once at start-up, before the first message.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/dispatcher.h"
#include "core/state.h"

namespace tovalmie {

std::expected<void, std::string> register_library_commands(Dispatcher& dispatcher, std::shared_ptr<AppState> state);

}  // namespace tovalmie
