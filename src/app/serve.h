// The program's headless mode (`tovalmie --serve`): the core behind the loopback
// bridge, for a browser instead of the desktop window.
//
// The bridge's address and its per-launch key go to the file named by the environment
// variable TOVALMIE_BRIDGE_FILE (never to the command line or the log), written owner-only
// (0600) as one JSON object:
//   {"url":"http://127.0.0.1:41234/?token=…","port":41234,"token":"…"}
// Opening "url" in a browser on this computer lets that browser in. The file is removed
// when the program ends on SIGINT or SIGTERM.
//
// Threads: `run_serve` runs on the process's main thread and returns only at the end.
#pragma once

#include <memory>
#include <string_view>

#include "core/state.h"

namespace tovalmie {

inline constexpr std::string_view kBridgeFileVariable = "TOVALMIE_BRIDGE_FILE";
// Read only with --test-shell: a loopback model host ("http://127.0.0.1:PORT") and the
// SHA-256 of the Medium archive it serves.
inline constexpr std::string_view kTestModelHostVariable = "TOVALMIE_TEST_MODEL_HOST";
inline constexpr std::string_view kTestModelDigestVariable = "TOVALMIE_TEST_MODEL_SHA256";

// Serves `state` (built by `start_application`) until SIGINT or SIGTERM, after the
// window-free set-up (jobs marked interrupted, folder maintenance on the blocking pool).
// A signal that arrives before the main loop runs ends it as soon as it runs. Returns
// the process's exit status: 0 after a signal, 1 when the bridge cannot start or its
// file cannot be written (the reason is logged). Logging must be installed first.
// `test_shell` (tests only, `--test-shell`) puts the scriptable test shell behind the
// shell-service commands (app/shell_services.h); without it they answer that they need
// the window.
int run_serve(const std::shared_ptr<AppState>& state, bool test_shell = false);

}  // namespace tovalmie
