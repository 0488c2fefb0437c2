// The desktop shell's own state, shared by its files. GTK objects are touched only on
// the main thread.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/shell_services.h"
#include "core/state.h"
#include "core/tray_state.h"
#include "bridge/bridge.h"
#include "shell/desktop.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;
typedef struct _DbusmenuServer DbusmenuServer;

namespace tovalmie {

struct Desktop {
  DesktopOptions options{};
  GtkApplication* app = nullptr;
  std::shared_ptr<AppState> state{};
  std::optional<Bridge> bridge{};
  Shell shell{};  // events through the bridge, tray through us

  GtkWindow* window = nullptr;  // "main"
  WebKitWebView* view = nullptr;
  // From window-state events; on Wayland, which reports no such state, from closing the
  // window (minimised) until it is shown anew or has the focus again.
  bool minimized = false;
  bool activated = false;  // the start's own activation has come
  bool restore_unlogged = false;  // a restore waits for the window manager's answer

  // The tray item on the session bus, its menu (served, and as a pop-up) and its images.
  GDBusConnection* bus = nullptr;
  guint tray_object = 0;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* toggle_menu_item = nullptr;  // "toggle_recording", served
  GtkWidget* tray_menu = nullptr;                // the pop-up
  GtkWidget* toggle_item = nullptr;              // "toggle_recording" in the pop-up
  std::filesystem::path tray_dir{};              // the tray images, one PNG per state
  GdkPixbuf* tray_images[3] = {};                // by TrayState
  TrayState tray_state = TrayState::Idle;        // tooltip and menu
  TrayState tray_icon_state = TrayState::Idle;   // the image shown
  // Whether a tray host shows the item (unknown until the bus answers): closing hides
  // the window then, and minimises it without one.
  std::optional<bool> tray_host{};
  bool hidden_to_tray = false;  // closed while a tray host showed the item
  // "Hide from the taskbar": in force only while a tray host shows the item, the one
  // other way back to the window.
  bool hide_dock_icon = false;
  // The window icon, and the one while recording, each at several sizes (GdkPixbuf*).
  GList* icons = nullptr;
  GList* recording_icons = nullptr;

  std::filesystem::path last_dialog_folder{};  // where the last file dialog's choice lay

  // Drag and drop of files onto the view.
  bool drag_inside = false;
  bool drag_dropping = false;
};

// window.cpp. Fails, with the reason, when the page's files hold no page.
std::expected<void, std::string> create_main_window(Desktop& desktop);
// Unminimises, shows and focuses the window; `token`: the activation token of the launch
// that asked for it, when one did.
void restore_main_window(Desktop& desktop, std::string_view token = {});
// GTK's own dialogs, menus and title bar in the stored theme choice ("system" follows
// the desktop). Main thread.
void apply_gtk_theme(std::string_view choice);

// tray.cpp
void load_icons(Desktop& desktop);
void create_tray(Desktop& desktop);
void apply_tray_state(Desktop& desktop, TrayState state);  // main thread
void apply_hide_dock_icon(Desktop& desktop, bool hide);    // main thread

// services.cpp
ShellServices desktop_shell_services(Desktop& desktop);
// A page that loads (again) registers its shortcuts anew: the old page's go, and a
// capture it left running ends. Main thread.
void forget_page_shortcuts(Desktop& desktop);

// desktop.cpp: the tray menu's and the application actions' handler.
void handle_menu_event(Desktop& desktop, std::string_view id);

}  // namespace tovalmie
