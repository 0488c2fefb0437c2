// The desktop program's start and end: single instance, the library lock, start-up,
// the bridge, the window, the tray, and the set-up that shows them.
#include "shell/desktop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "app/desktop_page.h"
#include "core/dispatcher.h"
#include "app/instance_lock.h"
#include "app/playback_setup.h"
#include "app/recording_workers.h"
#include "core/runtime.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "bridge/bridge.h"
#include "meeting/folders.h"
#include "shell/desktop_internal.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/version.h"

namespace tovalmie {
namespace {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

// Tray menu items are also application actions, so the desktop (and the tests) can
// reach them over the session bus.
void on_action(GSimpleAction* action, GVariant*, gpointer data) {
  std::string id = g_action_get_name(G_ACTION(action));
  for (char& c : id)
    if (c == '-') c = '_';
  handle_menu_event(*static_cast<Desktop*>(data), id);
}

// A second launch hands over to this one: the window comes back, with the activation
// token its launcher gave ("" when none), without which a Wayland desktop may leave the
// window behind others.
void on_present(GSimpleAction*, GVariant* token, gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  if (desktop.window != nullptr) restore_main_window(desktop, g_variant_get_string(token, nullptr));
}

void add_actions(Desktop& desktop) {
  for (const char* name : {"show", "new-meeting", "toggle-recording", "quit"}) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(on_action), &desktop);
    g_action_map_add_action(G_ACTION_MAP(desktop.app), G_ACTION(action));
    g_object_unref(action);
  }
  GSimpleAction* present = g_simple_action_new("present", G_VARIANT_TYPE_STRING);
  g_signal_connect(present, "activate", G_CALLBACK(on_present), &desktop);
  g_action_map_add_action(G_ACTION_MAP(desktop.app), G_ACTION(present));
  g_object_unref(present);
}

// The desktop's activation of the running program brings the window back. The start's
// own activation finds it shown by the set-up already.
void on_activate(GApplication*, gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  if (!std::exchange(desktop.activated, true)) return;
  if (desktop.window != nullptr) restore_main_window(desktop);
}

// The activation token the launcher gave this process: XDG_ACTIVATION_TOKEN on Wayland,
// DESKTOP_STARTUP_ID on X11 (GTK reads that one for itself, and clears it). Read before
// GTK starts; nothing this process starts inherits it.
std::string take_launch_token() {
  std::string token;
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = g_getenv(name);
    if (token.empty() && value != nullptr && g_utf8_validate(value, -1, nullptr)) token = value;
  }
  g_unsetenv("XDG_ACTIVATION_TOKEN");
  return token;
}

// The set-up that runs once before the first event: playback scope, taskbar policy,
// tray, the window shown (with the launcher's activation token), then the background work.
BackgroundWork setup_app(Desktop& desktop, const Runtime& runtime, std::string_view token) {
  for (const auto& folder : setup_playback_folders(*desktop.state)) allow_bridge_playback_folder(*desktop.bridge, folder);
  const bool hide_dock = desktop.state->settings.lock()->hide_dock_icon;
  apply_hide_dock_icon(desktop, hide_dock);
  create_tray(desktop);
  restore_main_window(desktop, token);
  return start_background_work(desktop.state, runtime, desktop.shell);
}

// The session's end (SIGTERM) or Ctrl+C ends the program as "Quit" does, so a running
// recording is stopped and its files finished.
gboolean quit_on_signal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

// The window, its bridge or the commands behind them could not be made: nothing can be
// shown, so the program ends (with the status of a start-up that cannot go on).
int shell_build_failed(const std::string& error) {
  const std::string text = "Error while building Tovalmie: " + error;
  log_error(kLogMain, "{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  return kBuildFailedExitCode;
}

}  // namespace

void handle_menu_event(Desktop& desktop, std::string_view id) {
  if (id == "show") {
    restore_main_window(desktop);
  } else if (id == "new_meeting") {
    restore_main_window(desktop);
    if (desktop.window != nullptr) (void)desktop.shell.emit("new-meeting-requested", "null");
  } else if (id == "toggle_recording") {
    // Never waits for the library lock, which a recording start or stop holds for seconds.
    const bool recording = query_recording_active(*desktop.state);
    if (desktop.window != nullptr)
      (void)desktop.shell.emit(recording ? "stop-recording-requested" : "direct-record-requested", "null");
  } else if (id == "quit") {
    g_application_quit(G_APPLICATION(desktop.app));
  }
}

int run_desktop(const DesktopOptions& options) {
  const std::string token = take_launch_token();
  // The window's application id (Wayland) and class (X11) are the desktop entry's name,
  // by which the desktop finds the entry's name and icon for the window.
  const std::string identifier(kAppIdentifier);
  g_set_prgname(identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kNoDisplayText.size()), kNoDisplayText.data());
    return 1;
  }
  gdk_set_program_class(identifier.c_str());
  // Lives until the process ends: GTK callbacks hold it.
  auto* desktop = new Desktop{.options = options};
  desktop->app = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(desktop->app, "activate", G_CALLBACK(on_activate), desktop);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(desktop->app), nullptr, &error)) {
    log_warn(kLogMain, "Could not register on the session bus ({}); a second launch will not find this one",
             error->message);
    g_clear_error(&error);
  }
  if (g_application_get_is_remote(G_APPLICATION(desktop->app))) {
    // The running instance shows its window; this process has nothing more to do.
    log_info(kLogMain, "Tovalmie is already running; showing its window ({})",
             token.empty() ? "the launcher gave no activation token" : "with the launcher's activation token");
    g_action_group_activate_action(G_ACTION_GROUP(desktop->app), "present", g_variant_new_string(token.c_str()));
    // The request is only queued: it must leave before this process does.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(desktop->app)))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return 0;
  }

  // Before the library is opened: a `--serve` may hold it.
  auto started = start_locked_application();
  if (!started) return started.error();
  const std::shared_ptr<AppState> state = started->state;
  desktop->state = state;

  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);
  auto bridge = start_bridge(dispatcher, BridgeOptions{.assets = embedded_page_assets(),
                                                       .playback_folders = {},
                                                       .app_origin = std::string(kAppOrigin)});
  if (!bridge) return shell_build_failed(bridge.error());
  desktop->bridge = *bridge;
  desktop->shell = bridge_shell(*bridge);
  // Handed to the main thread without waiting: recording workers call this and may hold
  // the library lock that a main-thread command is waiting for. The queue keeps the order.
  desktop->shell.set_tray_state = [desktop](TrayState tray) {
    if (on_main_thread()) return apply_tray_state(*desktop, tray);
    desktop->shell.run_on_main([desktop, tray] { apply_tray_state(*desktop, tray); });
  };
  // The commands call this on the main thread.
  desktop->shell.apply_hide_dock_icon = [desktop](bool hide) -> std::expected<void, std::string> {
    apply_hide_dock_icon(*desktop, hide);
    return {};
  };
  desktop->shell.launch_uri = launch_default_handler;
  desktop->shell.apply_theme = apply_gtk_theme;
  const CommandContext context{.shell = desktop->shell, .state = state, .download_registry = state->download_registry};
  if (auto registered = register_commands(dispatcher, context); !registered)
    return shell_build_failed(registered.error());
  if (auto registered = register_shell_service_commands(dispatcher, desktop_shell_services(*desktop)); !registered)
    return shell_build_failed(registered.error());

  add_actions(*desktop);
  load_icons(*desktop);
  if (auto window = create_main_window(*desktop); !window) return shell_build_failed(window.error());
  const BackgroundWork background = setup_app(*desktop, runtime, token);

  // The window only hides when closed: the program ends through "Quit" (or a signal).
  g_application_hold(G_APPLICATION(desktop->app));
  g_unix_signal_add(SIGTERM, quit_on_signal, desktop->app);
  g_unix_signal_add(SIGINT, quit_on_signal, desktop->app);
  const int status = g_application_run(G_APPLICATION(desktop->app), 0, nullptr);

  log_info(kLogMain, "Stopping the bridge");
  stop_bridge(*bridge);
  finish_at_exit(*state, background, runtime, status);
  return status;
}

}  // namespace tovalmie
