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
// The page is served at the port of the last launch when that port is free, so the
// page's origin, and with it what the browser keeps for it (theme, setup seen, consent
// reminder), stays from one launch to the next. The port is kept in "serve-port" in the
// state folder (${XDG_STATE_HOME:-~/.local/state}/tovalmie), as decimal text.
//
// Threads: `run_serve` runs on the process's main thread and returns only at the end.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/state.h"

namespace tovalmie {

inline constexpr std::string_view kBridgeFileVariable = "TOVALMIE_BRIDGE_FILE";
inline constexpr std::string_view kServePortFileName = "serve-port";
// What a browser reads at the printed address, which lacks the key.
inline constexpr std::string_view kServeDoorText =
    "This address opens Tovalmie only with its key. Open the \"url\" written in the bridge file "
    "(the file TOVALMIE_BRIDGE_FILE names) in this browser.\n";
// Read only with --test-shell: a loopback model host ("http://127.0.0.1:PORT"), the
// SHA-256 of the Medium archive it serves, and (any non-empty value) that it serves no
// archive, so that Medium has no address, as in a build made without an archive host.
inline constexpr std::string_view kTestModelHostVariable = "TOVALMIE_TEST_MODEL_HOST";
inline constexpr std::string_view kTestModelDigestVariable = "TOVALMIE_TEST_MODEL_SHA256";
inline constexpr std::string_view kTestModelNoArchiveVariable = "TOVALMIE_TEST_MODEL_NO_ARCHIVE";

// The bridge file that TOVALMIE_BRIDGE_FILE names, made absolute. Checked before
// anything is created, so a launch that cannot hand over its address starts nothing.
// Errors (one line): the variable unset or empty, its folder missing or not a folder,
// or the path naming a folder.
std::expected<std::filesystem::path, std::string> bridge_file_from_environment();

// Serves `state` (built by `start_application`) until SIGINT or SIGTERM, after the
// window-free set-up (jobs marked interrupted, folder maintenance on the blocking pool),
// and writes the bridge's address and key to `bridge_file`. A signal that arrives before
// the main loop runs ends it as soon as it runs. Returns the process's exit status: 0
// after a signal, 1 when the bridge cannot start or its file cannot be written (the
// reason is logged). Logging must be installed first. `test_shell` (tests only,
// `--test-shell`) puts the scriptable test shell behind the shell-service commands
// (app/shell_services.h); without it they answer that they need the window.
int run_serve(const std::shared_ptr<AppState>& state, const std::filesystem::path& bridge_file,
              bool test_shell = false);

}  // namespace tovalmie
