/*
 * Turns environment values and the password entry into the folders the program uses, and creates
 * folders on request. A lookup without arguments takes a fresh snapshot through
 * current_path_inputs and passes it to the overload of the same name, which joins fixed names onto
 * the base picked by xdg_base. Nothing is cached between calls, so a changed variable shows at the
 * next lookup. ensure_private_dir stands apart as the part that changes the disk.
 */
#include "util/paths.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "util/os_error.h"
#include "util/text.h"
#include "util/version.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppFolder = "tovalmie";
constexpr const char* kLegacyFolder = "brenquist";

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string passwd_home_dir() {
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit; 4096 bytes is then the first try.
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the entry did not fit: grow the buffer and ask again.
  while (true) {
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubling ends at 1 MiB: from 4096 that is eight more tries, after which ERANGE falls through
    // to the empty result.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    // pw_dir points into buffer, so the text is copied out before buffer goes away.
    return std::string(found->pw_dir);
  }
}

// The base that XDG_DATA_HOME, XDG_STATE_HOME or XDG_CONFIG_HOME names, else home joined with
// `home_suffix`, else "." when no home is known.
fs::path xdg_base(const std::string& xdg_value, const PathInputs& inputs, const char* home_suffix) {
  // A relative value is ignored: XDG_DATA_HOME=data with HOME=/home/u gives /home/u/.local/share.
  if (!xdg_value.empty() && fs::path(xdg_value).is_absolute()) return fs::path(xdg_value);
  fs::path home = home_dir(inputs);
  if (home.empty()) return fs::path(".");
  return home / home_suffix;
}

fs::path data_base(const PathInputs& inputs) {
  return xdg_base(inputs.xdg_data_home, inputs, ".local/share");
}

}  // namespace

PathInputs current_path_inputs() {
  PathInputs inputs;
  inputs.home_env = env_or_empty("HOME");
  inputs.xdg_data_home = env_or_empty("XDG_DATA_HOME");
  inputs.xdg_state_home = env_or_empty("XDG_STATE_HOME");
  inputs.xdg_config_home = env_or_empty("XDG_CONFIG_HOME");
  if (inputs.home_env.empty()) inputs.passwd_home = passwd_home_dir();
  return inputs;
}

fs::path home_dir(const PathInputs& inputs) {
  if (!inputs.home_env.empty()) return fs::path(inputs.home_env);
  return fs::path(inputs.passwd_home);
}

fs::path app_data_dir(const PathInputs& inputs) { return data_base(inputs) / kAppFolder; }

fs::path legacy_data_dir(const PathInputs& inputs) { return data_base(inputs) / kLegacyFolder; }

fs::path models_dir(const PathInputs& inputs) { return data_base(inputs) / "palvork" / "models"; }

fs::path log_dir(const PathInputs& inputs) {
  return xdg_base(inputs.xdg_state_home, inputs, ".local/state") / kAppFolder;
}

fs::path autostart_file(const PathInputs& inputs) {
  // kAppIdentifier itself ends in ".desktop", so the file is app.tovalmie.desktop.desktop; the
  // doubled ending is expected.
  return xdg_base(inputs.xdg_config_home, inputs, ".config") / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

fs::path app_data_dir() { return app_data_dir(current_path_inputs()); }
fs::path legacy_data_dir() { return legacy_data_dir(current_path_inputs()); }
fs::path models_dir() { return models_dir(current_path_inputs()); }
fs::path log_dir() { return log_dir(current_path_inputs()); }
fs::path autostart_file() { return autostart_file(current_path_inputs()); }

std::expected<void, std::string> ensure_private_dir(const fs::path& path) {
  if (path.empty()) return std::unexpected(os_error_text(ENOENT));
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  // Saved at once, since later calls may overwrite errno.
  const int err = errno;
  if (err == EEXIST) {
    struct stat st{};
    // Another entry of that name (a file, say) is not a folder we can use.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error_text(EEXIST));
  }
  if (err != ENOENT) return std::unexpected(os_error_text(err));
  // A parent is missing: make it, then try again.
  const fs::path parent = path.parent_path();
  // Ends the recursion: a bare name such as "a" has an empty parent, and "/" is its own parent.
  if (parent.empty() || parent == path) return std::unexpected(os_error_text(err));
  if (auto made = ensure_private_dir(parent); !made) return made;
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  const int again = errno;
  struct stat st{};
  // EEXIST can appear on the second try if another process made the folder meanwhile, or if path
  // ends in a slash: for "a/b/" the parent is "a/b", which the recursion has just made.
  if (again == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(os_error_text(again));
}

std::string path_to_utf8_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace tovalmie
