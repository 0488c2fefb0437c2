// What the program does with a running recording when it is told to end.
#pragma once

#include "app/startup.h"
#include "core/runtime.h"
#include "core/state.h"

namespace tovalmie {

// Stops a recording that is still running, so that its tracks are finalised and its
// receipt stored before the process ends. Processing is left to the user: the next
// start finds the meeting "processing" and sets it back to "recorded" with its audio.
// Waits for the library lock. Any thread but an audio callback.
void stop_recording_at_exit(AppState& state);

// The end of a shell's run, once it stopped taking commands: the recording stopped,
// downloads cancelled, the background work told to stop, the runtime shut down (5 s at
// most), then the recording once more for a start that was under way. When work is
// still running after the wait, the process ends at once with `status`, since that work
// could touch what exit() destroys (the log sink, say). Main thread.
void finish_at_exit(AppState& state, const BackgroundWork& background, const Runtime& runtime, int status);

}  // namespace tovalmie
