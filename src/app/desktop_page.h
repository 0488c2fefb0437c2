// What the desktop program tells its web view and the desktop about itself: the
// identity, the page's own origin, the page's content security policy, and the start-up
// script that hands the loopback bridge's address and key to the page.
//
// The page is served from memory on the custom scheme "tovalmie://app/" (a stable
// origin, so its local storage survives restarts); its commands, events and meeting
// audio go through the loopback bridge at http://127.0.0.1:<port>, the same one that
// `--serve` offers a browser.
//
// Everything here is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovalmie {

inline constexpr std::string_view kAppDescription = "Private local meeting recorder and transcription app — Tovalmie";
inline constexpr std::string_view kAppScheme = "tovalmie";
inline constexpr std::string_view kAppOrigin = "tovalmie://app";
inline constexpr std::string_view kAppStartUri = "tovalmie://app/";
inline constexpr std::string_view kNoDisplayText =
    "No display found. Start Tovalmie in a desktop session, or use --serve to open it in a browser.";

// Whether the view may load `uri`: only the page's own origin, "tovalmie://app/..."
// (the scheme compared without regard to case, as URI schemes are).
bool is_app_page_uri(std::string_view uri);

// The request path of a "tovalmie://app/..." address without query or fragment ("/"
// when empty), for the page's asset table; empty for any other address.
std::string app_page_path(std::string_view uri);

// Whether a stored theme choice shows the page dark: "dark", "light", or anything else
// following whether the desktop prefers dark.
bool theme_is_dark(std::string_view choice, bool desktop_prefers_dark);

// The page's background ("#rrggbb") in the dark or the light theme: what the window shows
// before the page has painted.
std::string_view page_background(bool dark);

// The script run at document start that puts the page in the stored theme before its
// first paint: the choice under the page's own key ("tovalmie-theme"), and its root
// element's theme as soon as the element is there (its markup says light).
std::string theme_user_script(std::string_view choice, bool dark);

// The page's policy in the desktop: its own files only, inline styles allowed, and the
// bridge's origin (and nothing else outside the page) for its socket, images and audio.
std::string desktop_content_security_policy(std::uint16_t bridge_port);

// The script run at document start in the page's frame: defines the read-only
// `window.__TOVALMIE_BRIDGE__ = {port, key}` that the page's bridge module connects with.
std::string bridge_user_script(std::uint16_t bridge_port, std::string_view key);

}  // namespace tovalmie
