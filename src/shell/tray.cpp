// The tray (a StatusNotifierItem through libayatana-appindicator3), its menu, and the
// window icon that stands in for the Dock image.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <span>
#include <string>

#include "core/tray_state.h"
#include "shell/desktop_internal.h"
#include "util/log.h"
#include "util/paths.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTrayResource = "/app/tovalmie/icons/tray.png";
constexpr const char* kIconResource = "/app/tovalmie/icons/icon.png";
constexpr const char* kRecordingIconResource = "/app/tovalmie/icons/icon-recording.png";

const char* tray_icon_name(TrayState state) {
  switch (state) {
    case TrayState::Recording: return "tovalmie-tray-recording";
    case TrayState::Transcribing: return "tovalmie-tray-transcribing";
    case TrayState::Idle: break;
  }
  return "tovalmie-tray-idle";
}

GdkPixbuf* load_resource_image(const char* path) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_resource(path, &error);
  if (image == nullptr) {
    log_warn(kLogMain, "Failed to decode tray icon PNG: {}", error->message);
    g_error_free(error);
  }
  return image;
}

// The tray image in the state's colour, alpha kept; null when the image is not 8-bit RGBA.
GdkPixbuf* tinted_tray_icon(RgbColour tint) {
  GdkPixbuf* base = load_resource_image(kTrayResource);
  if (base == nullptr) return nullptr;
  GdkPixbuf* copy = nullptr;
  if (gdk_pixbuf_get_has_alpha(base) && gdk_pixbuf_get_bits_per_sample(base) == 8 &&
      gdk_pixbuf_get_n_channels(base) == 4) {
    copy = gdk_pixbuf_copy(base);
    guint length = 0;
    guchar* pixels = gdk_pixbuf_get_pixels_with_length(copy, &length);
    tint_rgba_pixels(std::span<std::uint8_t>(pixels, length), gdk_pixbuf_get_width(copy),
                     gdk_pixbuf_get_height(copy), gdk_pixbuf_get_rowstride(copy), tint);
  }
  g_object_unref(base);
  return copy;
}

// Trays take images by name from a folder: the three states are written once at start.
void write_tray_images(Desktop& desktop) {
  const char* runtime = g_get_user_runtime_dir();
  desktop.tray_dir = fs::path(runtime) / "tovalmie" / "tray";
  if (auto made = ensure_private_dir(desktop.tray_dir); !made) {
    log_warn(kLogMain, "Could not create {}: {}", desktop.tray_dir.string(), made.error());
    return;
  }
  for (TrayState state : {TrayState::Idle, TrayState::Recording, TrayState::Transcribing}) {
    GdkPixbuf* image = tinted_tray_icon(tray_appearance(state).tint);
    if (image == nullptr) continue;
    const fs::path file = desktop.tray_dir / (std::string(tray_icon_name(state)) + ".png");
    GError* error = nullptr;
    if (!gdk_pixbuf_save(image, file.c_str(), "png", &error, nullptr)) {
      log_warn(kLogMain, "Could not write the tray image {}: {}", file.string(), error->message);
      g_error_free(error);
    }
    g_object_unref(image);
  }
}

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* desktop = static_cast<Desktop*>(g_object_get_data(G_OBJECT(data), "tovalmie-desktop"));
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(data), "tovalmie-id"));
  if (desktop != nullptr && id != nullptr) handle_menu_event(*desktop, id);
}

GtkWidget* menu_item(Desktop& desktop, GtkWidget* menu, const char* id, const char* text) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_object_set_data(G_OBJECT(item), "tovalmie-desktop", &desktop);
  g_object_set_data(G_OBJECT(item), "tovalmie-id", const_cast<char*>(id));
  g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  log_info(kLogMain, "No system tray found; Tovalmie stays available through its window");
  g_bus_unwatch_name(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(data), "tovalmie-tray-watch")));
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  g_bus_unwatch_name(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(data), "tovalmie-tray-watch")));
}

}  // namespace

void load_icons(Desktop& desktop) {
  desktop.icon = load_resource_image(kIconResource);
  desktop.recording_icon = load_resource_image(kRecordingIconResource);
  if (desktop.icon != nullptr) gtk_window_set_default_icon(desktop.icon);
}

void create_tray(Desktop& desktop) {
  write_tray_images(desktop);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = menu_item(desktop, menu, "show", "Show Tovalmie");
  menu_item(desktop, menu, "new_meeting", "New Meeting");
  desktop.toggle_item = menu_item(desktop, menu, "toggle_recording", "Start Recording");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  menu_item(desktop, menu, "quit", "Quit");
  gtk_widget_show_all(menu);

  desktop.indicator = app_indicator_new_with_path("main-tray", tray_icon_name(TrayState::Idle),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  desktop.tray_dir.c_str());
  app_indicator_set_menu(desktop.indicator, GTK_MENU(menu));
  // This library gives no left-click callback: a middle click or the host's activation
  // shows the window through the "Show Tovalmie" item.
  app_indicator_set_secondary_activate_target(desktop.indicator, show);
  app_indicator_set_title(desktop.indicator, std::string(tray_appearance(TrayState::Idle).tooltip).c_str());
  app_indicator_set_status(desktop.indicator, APP_INDICATOR_STATUS_ACTIVE);

  const guint watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, desktop.indicator, nullptr);
  g_object_set_data(G_OBJECT(desktop.indicator), "tovalmie-tray-watch", GUINT_TO_POINTER(watch));
}

void apply_tray_state(Desktop& desktop, TrayState state) {
  const TrayAppearance look = tray_appearance(state);
  GdkPixbuf* icon = look.recording_icon ? desktop.recording_icon : desktop.icon;
  if (desktop.window != nullptr && icon != nullptr) gtk_window_set_icon(desktop.window, icon);
  if (desktop.toggle_item != nullptr) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(desktop.toggle_item), std::string(look.toggle_text).c_str());
    gtk_widget_set_sensitive(desktop.toggle_item, look.toggle_enabled);
  }
  if (desktop.indicator != nullptr) {
    app_indicator_set_status(desktop.indicator, APP_INDICATOR_STATUS_ACTIVE);
    const fs::path file = desktop.tray_dir / (std::string(tray_icon_name(state)) + ".png");
    if (fs::exists(file)) app_indicator_set_icon_full(desktop.indicator, tray_icon_name(state), "Tovalmie");
    app_indicator_set_title(desktop.indicator, std::string(look.tooltip).c_str());
  }
}

void apply_hide_dock_icon(Desktop& desktop, bool hide) {
  if (desktop.window == nullptr) return;
  gtk_window_set_skip_taskbar_hint(desktop.window, hide);
  gtk_window_set_skip_pager_hint(desktop.window, hide);
}

}  // namespace tovalmie
