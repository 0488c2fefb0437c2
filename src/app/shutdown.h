// What the program does with a running recording when it is told to end.
#pragma once

#include "core/state.h"

namespace tovalmie {

// Stops a recording that is still running, so that its tracks are finalised and its
// receipt stored before the process ends. Processing is left to the user: the next
// start finds the meeting "processing" and sets it back to "recorded" with its audio.
// Waits for the library lock. Any thread but an audio callback.
void stop_recording_at_exit(AppState& state);

}  // namespace tovalmie
