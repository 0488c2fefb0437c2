/*
 * Turns launch at login on, off, or reports it, by writing, deleting or parsing one desktop entry
 * file. Enabling runs the program path through the quoting step, places the result in the entry
 * text and only then touches the disk. The query reads the file back through GLib's key-file
 * parser. The three operations share no state beyond the file named in the place they are given,
 * so each call sees what is on disk at that moment.
 */
#include "app/autostart.h"

#include <glib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "util/fs.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/version.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryGroup = "Desktop Entry";

std::string shown(const fs::path& path) { return path_to_utf8_text(path); }

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

// A boolean key of the entry group that reads exactly `value`; a missing or unreadable
// key does not.
bool key_says(GKeyFile* file, const char* key, bool value) {
  GError* error = nullptr;
  // GLib returns FALSE both for a stored false and for a failed read, so the error has to be
  // checked first. Otherwise an entry without X-GNOME-Autostart-enabled would look as if it said
  // false and count as switched off.
  const gboolean read = g_key_file_get_boolean(file, kEntryGroup, key, &error);
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  return (read != FALSE) == value;
}

}  // namespace

// Works byte by byte in one pass, applying both escape layers together. For example, /opt/a$b
// becomes "/opt/a\\$b" and /opt/50% becomes "/opt/50%%", quotes included.
std::expected<std::string, std::string> quote_exec_argument(std::string_view argument) {
  if (!is_valid_utf8(argument)) return std::unexpected("it is not UTF-8 text");
  std::string quoted = "\"";
  for (const char c : argument) {
    // Bytes of multi-byte UTF-8 characters are negative where char is signed and would pass for
    // control characters without this conversion.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::unexpected("it holds a control character");
    switch (c) {
      case '"':
      case '`':
      case '$':
        quoted += "\\\\";  // the quoting backslash, itself escaped as a key-file string
        quoted += c;
        break;
      // Writes four backslashes for one: reading the key-file string halves them to two, and
      // undoing the Exec quoting leaves one.
      case '\\': quoted += "\\\\\\\\"; break;
      // A single percent sign would start a field code in an Exec line.
      case '%': quoted += "%%"; break;
      default: quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::expected<std::string, std::string> autostart_entry_text(const fs::path& program) {
  auto exec = quote_exec_argument(program.native());
  if (!exec)
    return std::unexpected(
        fmt::format("The program's path {} cannot be written in an autostart file: {}", shown(program), exec.error()));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={0}\n"
      "Comment=Start {0} when you log in\n"
      "Exec={1}\n"
      "Icon={2}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      kProductName, *exec, kAppIdentifier);
}

std::expected<AutostartPlace, std::string> current_autostart_place() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(fmt::format("Could not find the program's own path: {}", os_error_text(error)));
  return AutostartPlace{.file = autostart_file(), .program = std::move(program)};
}

std::expected<void, std::string> enable_launch_at_login(const AutostartPlace& place) {
  // Built before the folder is made, so a path that cannot be quoted fails with nothing changed on
  // disk.
  auto text = autostart_entry_text(place.program);
  if (!text) return std::unexpected(std::move(text.error()));
  const fs::path folder = place.file.parent_path();
  if (auto made = ensure_private_dir(folder); !made)
    return std::unexpected(fmt::format("Could not create the autostart folder {}: {}", shown(folder), made.error()));
  if (auto written = write_file_atomic(place.file, *text); !written)
    return std::unexpected(
        fmt::format("Could not write the autostart file {}: {}", shown(place.file), written.error().message));
  return {};
}

std::expected<void, std::string> disable_launch_at_login(const AutostartPlace& place) {
  // ENOENT counts as success, so disabling twice is harmless. errno is consulted only once unlink
  // has failed.
  if (::unlink(place.file.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(
      fmt::format("Could not remove the autostart file {}: {}", shown(place.file), last_os_error_text()));
}

std::expected<bool, std::string> query_launch_at_login(const AutostartPlace& place) {
  auto text = read_file(place.file);
  if (!text) {
    std::error_code exists_error;
    // Only a file known to be absent means disabled. If it exists but cannot be read, or the
    // existence check itself fails, the caller gets an error instead of a wrong "off".
    if (!fs::exists(place.file, exists_error) && !exists_error) return false;
    return std::unexpected(fmt::format("Could not read the autostart file {}: {}", shown(place.file), text.error()));
  }
  const std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) return false;
  if (!g_key_file_has_group(file.get(), kEntryGroup)) return false;
  // Missing keys leave the entry enabled, since key_says is false for them; either Hidden=true or
  // X-GNOME-Autostart-enabled=false alone is enough to turn it off.
  return !key_says(file.get(), "Hidden", true) && !key_says(file.get(), "X-GNOME-Autostart-enabled", false);
}

}  // namespace tovalmie
