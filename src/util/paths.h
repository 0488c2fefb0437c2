// Where Tovalmie keeps its files on Linux. Nothing here creates a folder except
// `ensure_private_dir`; the path functions only compute and never fail.
//
//   data folder     ${XDG_DATA_HOME:-~/.local/share}/tovalmie
//   earlier folder  ${XDG_DATA_HOME:-~/.local/share}/brenquist   (the earlier product)
//   models folder   ${XDG_DATA_HOME:-~/.local/share}/palvork/models (shared with a sibling product)
//   log folder      ${XDG_STATE_HOME:-~/.local/state}/tovalmie
//   autostart file  ${XDG_CONFIG_HOME:-~/.config}/autostart/{kAppIdentifier}.desktop
//
// An XDG variable counts only when it holds an absolute path. The home folder is HOME
// when set and not empty, else the current user's entry in the password database. With
// neither an XDG base nor a home, "." stands in for the base: "./tovalmie",
// "./brenquist", "./palvork/models", and "./tovalmie" for the logs.
//
// Every function may be called from any thread; they read the environment, so nothing
// may call setenv meanwhile (tests set variables before they call).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovalmie {

// What the folders are computed from: the environment's values as they are (empty
// when unset) and the password database's home folder (empty when unknown).
struct PathInputs {
  std::string home_env{};        // HOME
  std::string xdg_data_home{};   // XDG_DATA_HOME
  std::string xdg_state_home{};  // XDG_STATE_HOME
  std::string passwd_home{};     // read only when HOME is empty
  std::string xdg_config_home{};  // XDG_CONFIG_HOME
};

// Reads the inputs from the environment and, when HOME is empty, the password database.
PathInputs current_path_inputs();

// The user's home folder, or an empty path when none is known.
std::filesystem::path home_dir(const PathInputs& inputs);

std::filesystem::path app_data_dir(const PathInputs& inputs);
std::filesystem::path legacy_data_dir(const PathInputs& inputs);
std::filesystem::path models_dir(const PathInputs& inputs);
std::filesystem::path log_dir(const PathInputs& inputs);
// The desktop's per-user autostart entry of this program (launch at login).
std::filesystem::path autostart_file(const PathInputs& inputs);

// The same, from the current environment.
std::filesystem::path app_data_dir();
std::filesystem::path legacy_data_dir();
std::filesystem::path models_dir();
std::filesystem::path log_dir();
std::filesystem::path autostart_file();

// The system reads a path only up to its first NUL byte, so a path text holding one
// would be checked whole and used cut short. Paths that come from the page (export
// destinations, templates, the recording folder, imports) are refused with this reason.
inline constexpr std::string_view kPathHoldsNul = "the path holds a NUL character";
inline bool path_holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// A path as stored text (database columns, replies): its bytes as UTF-8, each
// ill-formed piece replaced by U+FFFD.
std::string path_to_utf8_text(const std::filesystem::path& path);

// Creates `path` and its missing parents, each new folder owner-only (0700 before the
// umask): recordings and transcripts are private. An existing folder is left as it is.
// The error is the OS error text alone ("Permission denied (os error 13)"); callers
// say which folder it was about.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& path);

}  // namespace tovalmie
