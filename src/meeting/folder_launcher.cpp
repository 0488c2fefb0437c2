// The GIO side of showing a folder: the file URI and the desktop's default handler.
// Kept apart so that the rest of the folder code needs no GLib.
#include <gio/gio.h>

#include <memory>

#include "meeting/folders.h"

namespace tovalmie {

namespace {

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};
using ErrorOwner = std::unique_ptr<GError, GErrorFree>;
using TextOwner = std::unique_ptr<gchar, GFree>;

std::string message_of(GError* raw) {
  const ErrorOwner error(raw);
  return error && error->message ? std::string(error->message) : std::string("unknown error");
}

}  // namespace

std::expected<std::string, std::string> file_uri(const std::filesystem::path& absolute_path) {
  GError* error = nullptr;
  const TextOwner uri(g_filename_to_uri(absolute_path.c_str(), nullptr, &error));
  if (!uri) return std::unexpected(message_of(error));
  return std::string(uri.get());
}

std::expected<void, std::string> launch_default_handler(const std::string& uri) {
  // GIO spawns the handler with an argument vector (or activates it over D-Bus) and
  // returns once it has started; the URI never passes through a shell.
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  return std::unexpected(message_of(error));
}

}  // namespace tovalmie
