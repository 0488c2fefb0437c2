// The page's commands, joined from their areas (app/commands/<area>.cpp) and given to
// the dispatcher.
//
// Registered now: the model commands "list_models", "download_model" and
// "cancel_model_download"; the settings read "get_settings"; the library reads
// "list_meetings" and "get_meeting_transcript_segments"; the recording reads
// "is_meeting_recording", "get_recording_check" and "get_meeting_audio_levels";
// "set_model", "get_update_status" and "force_check_update". Every other row has no
// body yet and is answered "Command {name} not found".
//
// Threads: call once at start-up, on the main thread, before the main loop runs (so
// before the first message reaches the dispatcher). The context's parts must live as
// long as the dispatcher's bodies can run.
#pragma once

#include <expected>
#include <string>

#include "app/commands/area.h"
#include "core/dispatcher.h"

namespace tovalmie {

// Every area's commands, in area order.
AreaCommands all_commands();

// Registers every row that has a body. Fails only for a programming fault: a missing
// state, an empty or repeated name.
std::expected<void, std::string> register_commands(Dispatcher& dispatcher, const CommandContext& context);

}  // namespace tovalmie
