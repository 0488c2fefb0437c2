// "update_settings": the one way the page changes the settings record (besides model
// selection), and the event that tells the page.
//
// Order of a call, which the page's texts rely on:
//  1. A `recording_directory` text is prepared first, before any other check: a blank
//     one is refused; a relative one too; the folder (as given, not trimmed) is
//     created owner-only with its missing parents; its canonical path, unless it is
//     "/", a system folder or the home folder itself, is allowed for playback. That
//     folder stays created and allowed even when a later step refuses the update.
//  2. Under the settings lock: an update that is not an object is refused; so is
//     switching on (true) live transcription or one of the three retired switches;
//     the update's keys are merged into the record's JSON form, read back strictly,
//     normalised and saved. Only after the save are the record in memory replaced.
//  3. After the lock: the speech model is unloaded when the update switched live
//     transcription off; `hide_dock_icon` is applied when the update names it (a
//     failure is the answer, the settings stay saved, no event); "settings-changed"
//     goes out (a failed emit is ignored).
//
// Threads and locks: runs on the main thread. The settings lock is held only for
// step 2 and never together with another lock; the unload tries its locks afterwards.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/shell.h"
#include "core/state.h"
#include "settings/settings.h"

namespace tovalmie {

inline constexpr std::string_view kSettingsChangedEvent = "settings-changed";
inline constexpr std::string_view kUnloadReasonLiveTranscriptionDisabled = "meeting_live_transcription_disabled";

// Where the update writes and what it measures folders against.
struct SettingsPlaces {
  std::filesystem::path settings_file;
  std::filesystem::path home;  // refused as a playback folder of its own
};

// `settings_file_path()` and the user's home folder.
SettingsPlaces current_settings_places();

// The saved record, or the sentence the page shows.
std::expected<Settings, std::string> update_settings(AppState& state, const Shell& shell, const nlohmann::json& updates,
                                                     const SettingsPlaces& places = current_settings_places());

// {"hide_dock_icon":…,"meeting_live_transcription_enabled":…,"recording_directory":…}.
std::string settings_changed_payload(const Settings& settings);

}  // namespace tovalmie
