/*
 * Applies a JSON object of changed settings to the stored record and carries the effects into the
 * running program. A call passes through three stages: the recording folder is prepared, the
 * merged record is checked and saved under the settings lock, and the model, theme, dock icon and
 * page are then updated from a copy. The stages share no undo, so a refusal or failure leaves in
 * place whatever earlier steps did.
 */
#include "app/settings_update.h"

#include <fmt/format.h>

#include <optional>

#include "bridge/playback.h"
#include "core/events.h"
#include "processing/model_unloading.h"
#include "util/json.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"

namespace tovalmie {
namespace {

// Only a JSON `true` counts: the text "true" or the number 1 gives false here, passes
// `refused_switch`, and is left for `settings_from_value` to judge.
bool is_true(const nlohmann::json& updates, const char* key) {
  const auto it = updates.find(key);
  return it != updates.end() && it->is_boolean() && it->get<bool>();
}

// Switching on a feature this version lacks; the first match decides.
std::optional<std::string_view> refused_switch(const nlohmann::json& updates) {
  if (is_true(updates, "meeting_live_transcription_enabled"))
    return "Tovalmie transcribes saved audio after recording stops";
  if (is_true(updates, "speaker_detection_enabled") || is_true(updates, "meeting_local_notes_enabled") ||
      is_true(updates, "ai_meeting_titles_enabled"))
    return "Automatic speaker labeling and local AI notes are no longer available";
  return std::nullopt;
}

// Creates the chosen recording folder and lets the page play what is recorded there.
// The home folder is never opened to the page whole: each meeting recorded into it is
// allowed on its own as it is made (app/playback_setup.h).
std::expected<void, std::string> prepare_recording_folder(const Shell& shell, const std::string& folder,
                                                          const std::filesystem::path& home) {
  // Trimming only detects a blank text. The path keeps its spaces, so " /data" begins with a
  // space, counts as relative and is refused below.
  if (trim(folder).empty()) return std::unexpected("Choose a valid recording folder");
  // A JSON string can carry a NUL, at which system calls would end the path and so act on a
  // different folder.
  if (path_holds_nul(folder))
    return std::unexpected(fmt::format("Could not use that recording folder: {}", kPathHoldsNul));
  const std::filesystem::path path(folder);
  if (!path.is_absolute()) return std::unexpected("Could not use that recording folder: the path must be absolute");
  if (auto made = ensure_private_dir(path); !made)
    return std::unexpected(fmt::format("Could not use that recording folder: {}", made.error()));
  const auto refused = [](std::string_view why) {
    return std::unexpected(fmt::format("Could not allow playback from that folder: {}", why));
  };
  // With an error code `equivalent` does not throw; a failed comparison gives false and the folder
  // goes on to `playback_folder_to_allow`. It compares the entries themselves, so a link to the
  // home folder matches too.
  std::error_code not_home;
  if (!home.empty() && std::filesystem::equivalent(path, home, not_home)) return {};
  auto allowed = playback_folder_to_allow(path, home);
  if (!allowed) return refused(allowed.error());
  if (auto added = shell.allow_playback_folder(*allowed); !added) return refused(added.error());
  return {};
}

}  // namespace

SettingsPlaces current_settings_places() {
  return {.settings_file = settings_file_path(), .home = home_dir(current_path_inputs())};
}

std::string settings_changed_payload(const Settings& settings) {
  JsonWriter writer;
  writer.begin_object()
      .field("hide_dock_icon", settings.hide_dock_icon)
      .field("meeting_live_transcription_enabled", settings.meeting_live_transcription_enabled)
      .field("recording_directory", settings.recording_directory)
      .end_object();
  return writer.take();
}

std::expected<Settings, std::string> update_settings(AppState& state, const Shell& shell, const nlohmann::json& updates,
                                                     const SettingsPlaces& places) {
  const bool is_object = updates.is_object();
  const auto live = is_object ? updates.find("meeting_live_transcription_enabled") : updates.end();
  // Judged from the request alone, not the previous setting: sending false again asks for the
  // unload again.
  const bool unload_model = is_object && live != updates.end() && live->is_boolean() && !live->get<bool>();
  if (is_object) {
    if (const auto folder = updates.find("recording_directory"); folder != updates.end() && folder->is_string()) {
      if (auto prepared = prepare_recording_folder(shell, folder->get<std::string>(), places.home); !prepared)
        return std::unexpected(std::move(prepared.error()));
    }
  }

  Settings saved;
  {
    auto settings = state.settings.lock();
    if (!is_object) return std::unexpected("Settings updates must be an object");
    if (auto refusal = refused_switch(updates)) return std::unexpected(std::string(*refusal));
    nlohmann::json merged = settings_to_value(*settings);
    // Each named key replaces its whole value, nested content included; keys the update omits keep
    // their current values.
    for (const auto& [key, value] : updates.items()) merged[key] = value;
    auto next = settings_from_value(merged);
    if (!next) return std::unexpected(fmt::format("Invalid settings: {}", next.error()));
    normalize_settings(*next);
    // Saving comes before the assignment, so a failed write leaves the record in memory as it was.
    if (auto written = save_settings(*next, places.settings_file); !written)
      return std::unexpected(std::move(written.error()));
    // Copied before `*next` is moved from; the steps after the lock read this copy.
    saved = clone_settings(*next);
    *settings = std::move(*next);
  }

  if (unload_model) unload_model_and_notify(state, shell, kUnloadReasonLiveTranscriptionDisabled);
  // Takes the theme from the saved record, so the shell gets the normalised value.
  if (updates.contains("theme") && shell.apply_theme) shell.apply_theme(saved.theme);
  if (updates.contains("hide_dock_icon")) {
    if (auto applied = shell.apply_hide_dock_icon(saved.hide_dock_icon); !applied)
      return std::unexpected(std::move(applied.error()));
  }
  if (auto sent = emit_event(shell, kSettingsChangedEvent, settings_changed_payload(saved)); !sent)
    log_warn(kLogMain, "{}", sent.error());
  return saved;
}

}  // namespace tovalmie
