#include "app/shutdown.h"

#include "recording/recording_session.h"
#include "util/log.h"

namespace tovalmie {

void stop_recording_at_exit(AppState& state) {
  auto library = state.library.lock();
  if (!library->active_recording) return;
  const std::string id = library->active_recording->id;
  log_info(kLogMain, "Stopping recording {} before exit", id);
  auto stopped = stop_recording_session(*library);
  state.recording_starting->store(false, std::memory_order_release);
  if (!stopped) log_error(kLogMain, "Could not stop recording {} before exit: {}", id, stopped.error());
}

}  // namespace tovalmie
