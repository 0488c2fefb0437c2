// Registration of every command whose body is built, with what each body needs.
//
// Registered now: the model commands "list_models", "download_model" and
// "cancel_model_download"; the settings read "get_settings"; the library reads
// "list_meetings" and "get_meeting_transcript_segments"; the recording reads
// "is_meeting_recording", "get_recording_check" and "get_meeting_audio_levels";
// "set_model", "get_update_status" and "force_check_update". Every other command of the
// table stays unregistered until its body exists, and is answered "Command {name} not
// found".
//
// Threads: call once at start-up, on the main thread, before the main loop runs (so
// before the first message reaches the dispatcher). The context's parts must live as
// long as the dispatcher's bodies can run.
#pragma once

#include <memory>

#include "core/dispatcher.h"
#include "core/shell.h"
#include "core/state.h"
#include "model_manager/download.h"
#include "model_manager/registry.h"

namespace tovalmie {

// What the registered bodies reach besides their arguments.
struct CommandContext {
  Shell shell;
  // The one application state; required (registration fails without it).
  std::shared_ptr<AppState> state;
  std::shared_ptr<DownloadRegistry> download_registry = std::make_shared<DownloadRegistry>();
  ModelSources model_sources = default_model_sources();
};

// Fails only for a programming fault: a name outside the table or registered twice.
std::expected<void, std::string> register_commands(Dispatcher& dispatcher, const CommandContext& context);

}  // namespace tovalmie
