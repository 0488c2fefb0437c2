// Launch at login, through the desktop's per-user XDG autostart entry
// (`autostart_file()`, util/paths.h).
//
// Enabling writes the entry whole and atomically (owner-only), creating its folder when
// missing. Its `Exec=` is the absolute path of the running program, quoted by the
// Desktop Entry rules, with no arguments, so the login starts the desktop program. The
// entry counts as enabled when it exists and says neither `Hidden=true` nor
// `X-GNOME-Autostart-enabled=false` (the two ways desktops switch an entry off); a file
// that is not a readable key file counts as disabled, as the session would skip it.
// Disabling removes the entry; a missing entry is already disabled.
//
// Errors are sentences for the page that name the file and the OS error:
//   "Could not write the autostart file {file}: Permission denied (os error 13)".
//
// Threads: any thread; nothing here locks. The commands run them on the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovalmie {

// Where the entry lives and what it starts.
struct AutostartPlace {
  std::filesystem::path file;     // the .desktop entry
  std::filesystem::path program;  // absolute path of the program to start
};

// `autostart_file()` and the running program (/proc/self/exe). The error is a sentence.
std::expected<AutostartPlace, std::string> current_autostart_place();

std::expected<void, std::string> enable_launch_at_login(const AutostartPlace& place);
std::expected<void, std::string> disable_launch_at_login(const AutostartPlace& place);
std::expected<bool, std::string> query_launch_at_login(const AutostartPlace& place);

// One `Exec=` argument: in double quotes, with `"`, backtick, `$` and `\` escaped by a
// backslash, `%` doubled, and then every backslash doubled by the string escape of key
// files. Refused (none) for text that is not UTF-8 or holds a control character, which
// an entry cannot carry.
std::expected<std::string, std::string> quote_exec_argument(std::string_view argument);

// The whole entry text for `program`.
std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& program);

}  // namespace tovalmie
