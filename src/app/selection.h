// Model selection ("set_model"): makes an installed catalogue model the one that
// transcription uses from then on.
//
// A switch points the engine holder at the model's folder and drops the loaded model
// (without a log line or a "model-state-changed" event), so the engine loads the new
// model on its next use; then it records the id in the settings and saves them. The
// page follows through three events, each with one JSON string as payload:
//   "model-loading-started"    the id          the refusal check passed
//   "model-loading-failed"     kModelNotDownloaded   the model's folder is missing
//   "model-loading-completed"  the id          the engine points at the new folder
// Events go to the main window; without one they are dropped and the switch goes on.
//
// What a failure leaves:
//   - a refused argument, or a recording or processing run: nothing changed, no event;
//   - a missing folder: nothing changed, the engine keeps its model;
//   - a failed save: engine and in-memory settings switched, "completed" sent; the
//     reply is the save's text and the file is as a failed save leaves it.
//
// Threads and locks: both functions block (they wait for a running model load or
// transcription, which holds the engine lock), so they run on a worker. The caller
// holds no lock: `apply_model_selection` takes the library lock, the processing slot,
// the engine lock and the settings lock in that order and holds them together for the
// whole switch.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell.h"
#include "core/state.h"

namespace tovalmie {

inline constexpr std::string_view kModelLoadingStartedEvent = "model-loading-started";
inline constexpr std::string_view kModelLoadingFailedEvent = "model-loading-failed";
inline constexpr std::string_view kModelLoadingCompletedEvent = "model-loading-completed";

inline constexpr std::string_view kOnlyParakeetEngine = "Parakeet is the transcription engine used by Tovalmie";
inline constexpr std::string_view kModelChangeWhileBusy =
    "Change transcription models after recording and processing finish";
inline constexpr std::string_view kModelNotDownloaded = "The transcription model is not downloaded";

// The switch itself, for an id already checked by `set_model`.
std::expected<void, std::string> apply_model_selection(AppState& state, const Shell& shell, std::string_view id);

// "set_model" {model, engineType}: refuses an id other than the two Parakeet ids and an
// engine word other than "parakeet" (compared exactly; none passes) with
// kOnlyParakeetEngine before anything else, then runs `apply_model_selection`. The
// reply is null on success.
std::expected<void, std::string> set_model(AppState& state, const Shell& shell, std::string_view model,
                                           const std::optional<std::string>& engine_type);

}  // namespace tovalmie
