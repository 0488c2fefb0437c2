#include "app/selection.h"

#include <sys/stat.h>

#include "meeting/page_json.h"
#include "model_manager/catalog.h"
#include "settings/settings.h"
#include "util/text.h"

namespace tovalmie {

namespace {

constexpr std::string_view kParakeetEngineWord = "parakeet";

// The page follows the switch through these; a missing window changes nothing.
void send(const Shell& shell, std::string_view event, std::string_view text) {
  (void)emit_text_event(shell, event, text);
}

// Whether a status query of `path` succeeds (links followed): any kind of entry counts.
bool folder_exists(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::expected<void, std::string> apply_model_selection(AppState& state, const Shell& shell, std::string_view id) {
  // Held together until the end, taken in the system's lock order.
  const auto library = state.library.lock();
  const auto processing = state.processing_meeting.lock();
  // Only the running recording and the slot count; a recording being started and a
  // meeting waiting for the slot do not.
  if (library->active_recording || processing->has_value())
    return std::unexpected(std::string(kModelChangeWhileBusy));

  send(shell, kModelLoadingStartedEvent, id);
  const auto engine = state.engine->lock();
  const auto folder = model_path(id);
  if (!folder || !folder_exists(*folder)) {
    send(shell, kModelLoadingFailedEvent, kModelNotDownloaded);
    return std::unexpected(std::string(kModelNotDownloaded));
  }

  // Dropped directly, not through unload_model: a selection neither logs nor tells the
  // page that a model was unloaded.
  const std::string folder_text = folder->string();
  engine->model_dir = is_valid_utf8(folder_text) ? folder_text : std::string();
  engine->loaded_engine.reset();
  engine->engine_kind = EngineKind::Parakeet;
  send(shell, kModelLoadingCompletedEvent, id);

  // The switch in memory stands even when the save fails; the reply then says why.
  const auto settings = state.settings.lock();
  settings->model = std::string(id);
  settings->engine_type = std::string(kParakeetEngineWord);
  return save_settings(*settings, settings_file_path());
}

std::expected<void, std::string> set_model(AppState& state, const Shell& shell, std::string_view model,
                                           const std::optional<std::string>& engine_type) {
  const bool known_id = model == kMediumModelId || model == kQualityModelId;
  if (!known_id || (engine_type && *engine_type != kParakeetEngineWord))
    return std::unexpected(std::string(kOnlyParakeetEngine));
  return apply_model_selection(state, shell, model);
}

}  // namespace tovalmie
