// Settings of the test process itself, made before any test runs.
#include <cstdlib>

namespace {

// GLib code in the tests (the bridge's HTTP server, the programs they start) would keep
// its settings store (dconf) in the user's runtime folder; a store in memory writes
// nothing.
const bool kSettingsInMemory = ::setenv("GSETTINGS_BACKEND", "memory", 1) == 0;

}  // namespace
