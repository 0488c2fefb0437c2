// Handing addresses and settings panes to the desktop: the web and support-mail links
// of the page, and the desktop's sound or privacy settings for the permission panes.
//
// Nothing here starts a command shell: links go to the shell record's `launch_uri`
// (GIO's default handler), settings panes are desktop entries started through GIO.
//
// Privacy panes: the page names four ("calendar", "microphone", "system_audio",
// "accessibility"). Linux has no per-program privacy switches for them, so the two
// audio panes open the desktop's sound settings (the first installed of GNOME's sound
// panel, KDE's PulseAudio module, pavucontrol) and the other two its privacy settings
// (GNOME's privacy panel) when installed.
//
// Threads: `open_url` runs on the main thread. `open_privacy_settings` runs on a task
// of the runtime: it queues the launch to the main thread and waits for its answer,
// so the main thread must stay free meanwhile.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/shell.h"

namespace tovalmie {

inline constexpr std::string_view kUrlNotAllowed = "Only https URLs and the Tovalmie support email are allowed";
inline constexpr std::string_view kUnknownPrivacyPane = "Unknown privacy pane";
inline constexpr std::string_view kPrivacyPaneTimedOut = "Opening the system settings timed out";
inline constexpr std::string_view kPrivacyPaneStopped = "Opening the system settings stopped unexpectedly";
inline constexpr std::string_view kPrivacyPaneNotOpened = "The desktop did not open the requested privacy settings pane";
inline constexpr std::chrono::milliseconds kPrivacyPaneWait{10'000};

// "mailto:" + the support address (a build setting) + "?".
std::string_view support_mail_prefix();

// Accepts the support mail link (no CR or LF anywhere) and https links (lower-case
// scheme, no byte below 0x21 and no 0x7F); anything else is `kUrlNotAllowed`.
std::expected<void, std::string> check_open_url(std::string_view url);

// `check_open_url`, then `shell.launch_uri`; its error is the answer.
std::expected<void, std::string> open_url(const Shell& shell, std::string_view url);

// The desktop entry ids that may stand for `pane`, in order of preference; none for a
// pane outside the four.
std::optional<std::span<const std::string_view>> privacy_pane_entries(std::string_view pane);

// Starts the first of `entry_ids` that is installed; `kPrivacyPaneNotOpened` when none
// is, or when the one found does not start (its reason is logged). Main thread.
using DesktopEntryLauncher = std::function<std::expected<void, std::string>(std::span<const std::string_view>)>;
std::expected<void, std::string> launch_first_installed_entry(std::span<const std::string_view> entry_ids);

// Maps `pane` (`kUnknownPrivacyPane` outside the four), queues `launch` with its entry
// ids to the main thread and waits up to `wait` for its answer: `kPrivacyPaneTimedOut`
// when none comes, `kPrivacyPaneStopped` when the queued job is dropped unrun.
std::expected<void, std::string> open_privacy_settings(const Shell& shell, std::string_view pane,
                                                       const DesktopEntryLauncher& launch = launch_first_installed_entry,
                                                       std::chrono::milliseconds wait = kPrivacyPaneWait);

}  // namespace tovalmie
