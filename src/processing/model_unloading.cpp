#include "processing/model_unloading.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "meeting/page_json.h"
#include "util/json.h"
#include "util/log.h"

namespace tovalmie {

namespace {

std::string model_state_change_json(std::string_view reason) {
  JsonWriter writer;
  writer.begin_object().field("reason", reason).field("state", "unloaded").end_object();
  return writer.take();
}

struct IdleSettings {
  std::uint64_t timeout_seconds = 0;
  bool live_transcription = false;
};

IdleSettings copy_idle_settings(AppState& state) {
  auto settings = state.settings.lock();
  return {settings->model_unload_timeout, settings->meeting_live_transcription_enabled};
}

// Whether the model may be dropped by the idle rule right now: the checks that wait
// for their lock, each lock released before the next is taken.
bool idle_unload_due(AppState& state, const IdleSettings& settings, std::uint64_t last_used_ms, const Clock& clock) {
  if (settings.timeout_seconds == 0) return false;
  if (settings.live_transcription && state.library.lock()->active_recording) return false;
  if (state.processing_meeting.lock()->has_value()) return false;

  const UtcTime now = clock.utc();
  if (now < UtcTime{}) return false;
  const std::uint64_t now_ms = unix_millis(now);
  const std::uint64_t idle_ms = now_ms > last_used_ms ? now_ms - last_used_ms : 0;
  // A timeout too large for milliseconds in 64 bits is never reached; multiplying it
  // would wrap around to a short one.
  if (settings.timeout_seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return false;
  return idle_ms > settings.timeout_seconds * 1000;
}

}  // namespace

void unload_model_and_notify(AppState& state, const Shell& shell, std::string_view reason) {
  auto library = state.library.try_lock();
  if (!library || (*library)->active_recording) return;
  auto slot = state.processing_meeting.try_lock();
  if (!slot || (*slot)->has_value()) return;
  auto engine = state.engine->try_lock();
  if (!engine || !(*engine)->loaded_engine) return;

  unload_model(**engine);
  // The shell hands the event over without waiting, so emitting under the three locks
  // cannot stall them; a failed emission only costs the page one notice.
  (void)emit_event(shell, kModelStateChangedEvent, model_state_change_json(reason));
}

void model_idle_watcher(std::weak_ptr<AppState> app, Shell shell, IdleWatcherOptions options) {
  log_info(kLogMain, "Model idle watcher thread started");
  // The flags are shared handles, so the loop reads them without keeping the state alive.
  Shared<std::atomic<bool>> stop;
  Shared<std::atomic<std::uint64_t>> last_used;
  if (auto state = app.lock()) {
    stop = state->idle_watcher_stop;
    last_used = state->engine_last_used_ms;
  } else {
    return;
  }

  for (;;) {
    // sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(options.period);
    if (stop->load()) {
      log_info(kLogMain, "Model idle watcher thread shutting down");
      return;
    }
    auto state = app.lock();
    if (!state) return;
    const IdleSettings settings = copy_idle_settings(*state);
    if (idle_unload_due(*state, settings, last_used->load(), options.clock))
      unload_model_and_notify(*state, shell, kUnloadReasonIdleTimeout);
  }
}

std::thread start_model_idle_watcher(std::weak_ptr<AppState> app, Shell shell, IdleWatcherOptions options) {
  return std::thread(model_idle_watcher, std::move(app), std::move(shell), std::move(options));
}

}  // namespace tovalmie
