// The product's identity, shared by start-up, the update check and the page.
#pragma once

namespace tovalmie {
inline constexpr const char* kProductName = "Tovalmie";
inline constexpr const char* kAppVersion = TOVALMIE_VERSION;
// The program's one reverse-domain identifier: the desktop application id, the name of
// its .desktop file and of its autostart entry.
inline constexpr const char* kAppIdentifier = "app.tovalmie.desktop";
}  // namespace tovalmie
