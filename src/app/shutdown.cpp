#include "app/shutdown.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/recording_workers.h"
#include "recording/recording_session.h"
#include "util/log.h"

namespace tovalmie {

void stop_recording_at_exit(AppState& state) {
  auto library = state.library.lock();
  if (!library->active_recording) return;
  const std::string id = library->active_recording->id;
  log_info(kLogMain, "Stopping recording {} before exit", id);
  auto stopped = stop_recording_session(*library);
  note_recording_active(state, *library);
  state.recording_starting->store(false, std::memory_order_release);
  if (!stopped) log_error(kLogMain, "Could not stop recording {} before exit: {}", id, stopped.error());
}

void finish_at_exit(AppState& state, const BackgroundWork& background, const Runtime& runtime, int status) {
  // Long enough for a worker to finish a database step; downloads notice their flag
  // within about 100 ms; processing that runs longer is left to end with the process.
  constexpr auto kShutdownWait = std::chrono::seconds(5);
  stop_recording_at_exit(state);
  std::vector<std::string> keys;
  {
    std::lock_guard lock(state.download_registry->mutex);
    for (const auto& [key, flag] : state.download_registry->downloads) keys.push_back(key);
  }
  for (const auto& key : keys) request_download_cancel(*state.download_registry, key);
  stop_background_work(background);
  if (!shutdown_runtime(runtime, kShutdownWait)) {
    log_warn(kLogMain, "Some background work was still running at exit");
    std::_Exit(status);
  }
  stop_recording_at_exit(state);
}

}  // namespace tovalmie
