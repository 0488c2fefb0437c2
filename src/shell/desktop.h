// The desktop program (`tovalmie` without options): one GTK application per session
// bus, its window with the page in a WebKitGTK view, the tray and the shell services.
//
// Threads: `run_desktop` runs on the process's main thread and returns only at the end.
#pragma once

#include <filesystem>
#include <optional>

namespace tovalmie {

struct DesktopOptions {
  // Tests only: serve the page's files from this folder in place of the built-in ones,
  // and copy the page's console to standard output.
  std::optional<std::filesystem::path> test_page_dir;
};

// A window, bridge or command table that cannot be built ends the program with this
// status, after "Error while building Tovalmie: {reason}" in the log and on standard
// error.
inline constexpr int kBuildFailedExitCode = 101;

// The exit status: 0 after "Quit" or a hand-over to the running instance, 1 without a
// display or when another Tovalmie holds the library, 101 when start-up fails or the
// shell cannot be built. Logging must be installed first.
int run_desktop(const DesktopOptions& options);

}  // namespace tovalmie
