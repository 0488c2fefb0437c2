// What the core needs of the program's shell, as one record of functions.
//
// The desktop shell, the loopback bridge and test fakes each fill this record; the core
// never includes a toolkit header. Every function may be called from any thread, except
// `apply_hide_dock_icon`, `apply_theme` and `launch_uri`, which the commands call on the
// main thread.
// `emit` hands an event over and returns at once: it never waits for the page, because
// some emitters hold the library or engine lock while they emit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/tray_state.h"

namespace tovalmie {

// "Idle", "Recording" or "Transcribing", for logs and test fakes.
constexpr std::string_view tray_state_name(TrayState state) {
  switch (state) {
    case TrayState::Recording: return "Recording";
    case TrayState::Transcribing: return "Transcribing";
    case TrayState::Idle: break;
  }
  return "Idle";
}

struct Shell {
  // Sends event `name` with `payload_json` (compact JSON text, "null" for no payload)
  // to the page. An error is a sentence for the log; callers never fail on it.
  std::function<std::expected<void, std::string>(std::string_view name, std::string_view payload_json)> emit;
  // Queues `task` to run on the main loop's thread.
  std::function<void(std::function<void()>)> run_on_main;
  // Lets the page play meeting audio from `folder` (canonical, already checked by the
  // caller) and everything beneath it. The error is a sentence.
  std::function<std::expected<void, std::string>(const std::filesystem::path& folder)> allow_playback_folder;
  // Takes the program off the taskbar (true) or puts it back (false); the tray icon
  // stays. Without a window it succeeds and changes nothing. The error is a sentence.
  std::function<std::expected<void, std::string>(bool hide)> apply_hide_dock_icon;
  // Hands `uri` to the desktop's default handler, never through a command shell, and
  // returns once the handler has started. The error is the launcher's message.
  std::function<std::expected<void, std::string>(const std::string& uri)> launch_uri;
  // Shows `state` in the tray. Hands the change over and returns at once: recording
  // workers call it and must never wait for the main thread.
  std::function<void(TrayState)> set_tray_state;
  // Shows the shell's own dialogs, menus and title bar in the theme choice ("system",
  // "light" or "dark", anything else as "system"). May be empty: a browser has none.
  std::function<void(std::string_view choice)> apply_theme;
};

// Calls the shell's `set_tray_state` when it has one.
inline void set_tray_state(const Shell& shell, TrayState state) {
  if (shell.set_tray_state) shell.set_tray_state(state);
}

}  // namespace tovalmie
