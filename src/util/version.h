// The product's identity, shared by start-up, the update check and the page.
#pragma once

namespace tovalmie {
inline constexpr const char* kProductName = "Tovalmie";
inline constexpr const char* kAppVersion = TOVALMIE_VERSION;
}  // namespace tovalmie
