// Dropping the loaded speech model when nothing needs it, and telling the page.
//
// `unload_model_and_notify` unloads only while no recording runs, no meeting holds the
// processing slot and nobody holds the engine; it then sends "model-state-changed"
// {"reason": <reason>, "state": "unloaded"}. Reasons in use: "idle_timeout" (the idle
// watcher), "meeting_complete" (processing), "record_only_meeting" (recording start),
// "meeting_live_transcription_disabled" (settings).
//
// The idle watcher is one plain thread for the life of the process. Every period (30 s)
// it compares the wall clock with `engine_last_used_ms` and unloads with
// "idle_timeout" once the model has been idle for longer than `model_unload_timeout`
// seconds (0 = never). So an idle unload comes between the timeout and the timeout plus
// one period after the last use. It ends when `idle_watcher_stop` is set (seen after a
// period) or when the application state is gone.
//
// Threads and locks: `unload_model_and_notify` may run on any thread holding none of the
// ordered locks; it only tries the library, processing-slot and engine locks, in that
// order, and gives up on the first busy one, so it never waits. It emits while holding
// all three, which is safe because the shell's emit never waits for the page. The
// watcher copies its settings and releases that lock first, then takes the library
// lock and the slot lock one at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "core/shell.h"
#include "core/state.h"
#include "util/time.h"

namespace tovalmie {

inline constexpr std::string_view kModelStateChangedEvent = "model-state-changed";
inline constexpr std::string_view kUnloadReasonIdleTimeout = "idle_timeout";
inline constexpr std::string_view kUnloadReasonMeetingComplete = "meeting_complete";
inline constexpr std::chrono::milliseconds kIdleWatcherPeriod{30'000};

// Unloads the engine's model and sends "model-state-changed" with `reason` when
// nothing is using it (see above); otherwise does nothing. Never blocks, never fails.
void unload_model_and_notify(AppState& state, const Shell& shell, std::string_view reason);

struct IdleWatcherOptions {
  std::chrono::milliseconds period = kIdleWatcherPeriod;
  // Only `utc` is read: the wall clock that idle time is measured on.
  Clock clock{};
};

// The watcher's loop (see above); returns when the watcher ends.
void model_idle_watcher(std::weak_ptr<AppState> app, Shell shell, IdleWatcherOptions options = {});

// Starts `model_idle_watcher` on its own thread.
std::thread start_model_idle_watcher(std::weak_ptr<AppState> app, Shell shell, IdleWatcherOptions options = {});

}  // namespace tovalmie
