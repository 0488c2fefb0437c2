// The window "main": a WebKitGTK view showing the page from memory on tovalmie://app/,
// its navigation rules, file drops and closing.
#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop_page.h"
#include "assets/page_assets.h"
#include "shell/desktop_internal.h"
#include "util/json.h"
#include "util/log.h"
#include "util/paths.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 1180;
constexpr int kHeight = 780;
constexpr int kMinWidth = 900;
constexpr int kMinHeight = 620;
constexpr std::size_t kMaxTokenLength = 512;  // an activation token's, far above any launcher's

// The page's files: the built-in table, or (tests) a folder read once at start.
struct PageSource {
  std::span<const PageAsset> table = embedded_page_assets();
  std::vector<std::pair<std::string, std::string>> owned;  // path, bytes
  std::vector<PageAsset> folder_table;
};

PageSource load_page_folder(const fs::path& folder) {
  PageSource source;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    source.owned.emplace_back("/" + fs::relative(it->path(), folder).generic_string(), bytes.str());
  }
  std::sort(source.owned.begin(), source.owned.end());
  for (const auto& [path, bytes] : source.owned) source.folder_table.push_back(PageAsset{path, bytes});
  source.table = source.folder_table;
  return source;
}

struct SchemeContext {
  PageSource source;
  std::string csp;
};

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<SchemeContext*>(data);
  const std::string path = app_page_path(webkit_uri_scheme_request_get_uri(request));
  const PageAsset* asset = path.empty() ? nullptr : find_page_asset(context.source.table, path);
  if (asset == nullptr) return finish_not_found(request);
  auto body = page_asset_body(*asset);
  if (!body) {
    log_error(kLogMain, "{}", body.error());
    return finish_not_found(request);
  }
  const auto size = static_cast<gint64>(body->size());
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  const std::string type(content_type_for(asset->path));
  webkit_uri_scheme_response_set_content_type(response, type.substr(0, type.find(';')).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // Once headers are given, WebKit takes the type from them; without a Content-Type a
  // style sheet under nosniff is refused.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", context.csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void delete_scheme_context(gpointer data) { delete static_cast<SchemeContext*>(data); }

// Only the page itself loads in the view; links elsewhere and new windows do nothing.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && is_app_page_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    log_warn(kLogMain, "The window refused to leave the page");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) forget_page_shortcuts(*static_cast<Desktop*>(data));
}

// The page stays at 100 %: Ctrl+wheel and touchpad pinches never reach the view.
gboolean on_view_event(GtkWidget*, GdkEvent* event, gpointer) {
  if (event->type == GDK_TOUCHPAD_PINCH) return TRUE;
  if (event->type == GDK_SCROLL && (event->scroll.state & GDK_CONTROL_MASK) != 0) return TRUE;
  return FALSE;
}

void keep_zoom(WebKitWebView* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

// ---- file drops: reach the page as "shell-drag-drop" events with the paths

constexpr guint kUriListInfo = 1;

GtkTargetList* uri_targets() {
  static GtkTargetList* list = [] {
    GtkTargetList* l = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(l, kUriListInfo);
    return l;
  }();
  return list;
}

bool carries_files(GtkWidget* widget, GdkDragContext* context) {
  return gtk_drag_dest_find_target(widget, context, uri_targets()) != GDK_NONE;
}

void emit_drag(Desktop& desktop, std::string_view type, const std::vector<std::string>& paths, int x, int y) {
  JsonWriter w;
  w.begin_object().field("type", type).key("paths").begin_array();
  for (const auto& path : paths) w.value(path);
  w.end_array().key("position").begin_object().field("x", x).field("y", y).end_object().end_object();
  (void)desktop.shell.emit("shell-drag-drop", w.take());
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  if (!carries_files(widget, context)) return FALSE;  // text and links: the view's own handling
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  emit_drag(desktop, desktop.drag_inside ? "over" : "enter", {}, x, y);
  desktop.drag_inside = true;
  return TRUE;
}

gboolean emit_leave_later(gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  if (!desktop.drag_dropping && desktop.drag_inside) {
    desktop.drag_inside = false;
    emit_drag(desktop, "leave", {}, 0, 0);
  }
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  if (!carries_files(widget, context)) return;
  // GTK sends a leave before every drop too: a real leave is one no drop follows.
  g_idle_add(emit_leave_later, data);
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  const GdkAtom target = gtk_drag_dest_find_target(widget, context, uri_targets());
  if (target == GDK_NONE) return FALSE;
  desktop.drag_dropping = true;
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                           guint info, guint time, gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  if (info != kUriListInfo || !desktop.drag_dropping) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.push_back(path_to_utf8_text(fs::path(file)));
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  emit_drag(desktop, "drop", paths, x, y);
  desktop.drag_dropping = false;
  desktop.drag_inside = false;
  gtk_drag_finish(context, TRUE, FALSE, time);
}

// ---- closing and minimising

// Wayland tells a program nothing of its window being minimised, and gives it no way to
// unminimise it.
bool on_wayland(GtkWidget* widget) { return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget)); }

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  // Hidden, the window comes back through the tray; without a tray it would be out of
  // reach, so it only goes down to the taskbar.
  desktop.hidden_to_tray = desktop.tray_host.value_or(false);
  if (desktop.hidden_to_tray) {
    gtk_widget_hide(widget);
  } else {
    gtk_window_iconify(GTK_WINDOW(widget));
    if (on_wayland(widget)) desktop.minimized = true;
  }
  // The microphone test stops with the window; reopening it does not restart it.
  desktop.state->mic_test.lock()->reset();
  return TRUE;
}

// The restore's line, once: what the window is after the request.
void log_restore(Desktop& desktop) {
  if (!std::exchange(desktop.restore_unlogged, false)) return;
  log_info(kLogMain, "Main window restore requested (visible=Ok({}), minimized=Ok({}))",
           gtk_widget_get_visible(GTK_WIDGET(desktop.window)) != 0, desktop.minimized);
}

gboolean log_restore_now(gpointer data) {
  log_restore(*static_cast<Desktop*>(data));
  return G_SOURCE_REMOVE;
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  // On Wayland a window with the focus is back from being minimised (the desktop's dock).
  if (!on_wayland(widget)) desktop.minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  else if ((event->new_window_state & GDK_WINDOW_STATE_FOCUSED) != 0) desktop.minimized = false;
  if (!desktop.minimized) log_restore(desktop);
  return FALSE;
}

// A GTK theme that is the dark variant of another by its name ("Adwaita-dark").
constexpr std::string_view kDarkSuffix = "-dark";
bool dark_theme_name(std::string_view name) {
  if (name.size() <= kDarkSuffix.size()) return false;
  const std::string end(name.substr(name.size() - kDarkSuffix.size()));
  return g_ascii_strcasecmp(end.c_str(), kDarkSuffix.data()) == 0;
}

// Whether the desktop prefers dark, as the web view's "prefers-color-scheme" reads it.
// Read before `apply_gtk_theme` sets GTK's settings.
bool desktop_prefers_dark() {
  gboolean prefer = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &theme,
               nullptr);
  const bool dark = prefer != 0 || (theme != nullptr && dark_theme_name(theme));
  g_free(theme);
  return dark;
}

// The window and the view in the stored theme's background until the page paints its
// own: a dark start never flashes light.
void paint_theme_background(Desktop& desktop, GtkWidget* window, bool dark) {
  const std::string colour(page_background(dark));
  GdkRGBA rgba{};
  gdk_rgba_parse(&rgba, colour.c_str());
  webkit_web_view_set_background_color(desktop.view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

fs::path private_folder(const char* base, std::string_view name) {
  const fs::path folder = fs::path(base) / "tovalmie" / name;
  if (auto made = ensure_private_dir(folder); !made)
    log_warn(kLogMain, "Could not create {}: {}", folder.string(), made.error());
  return folder;
}

}  // namespace

void apply_gtk_theme(std::string_view choice) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  // A value set here wins over the desktop's until it is reset: "system" resets both, and
  // follows the desktop's later changes from then on.
  if (choice == "dark") {
    gtk_settings_reset_property(settings, "gtk-theme-name");
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  } else if (choice == "light") {
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    // A desktop theme that is itself dark has its light sibling by the same name.
    gtk_settings_reset_property(settings, "gtk-theme-name");
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-theme-name", &theme, nullptr);
    if (theme != nullptr && dark_theme_name(theme)) {
      const std::string light(theme, std::string_view(theme).size() - kDarkSuffix.size());
      g_object_set(settings, "gtk-theme-name", light.c_str(), nullptr);
    }
    g_free(theme);
  } else {
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    gtk_settings_reset_property(settings, "gtk-theme-name");
  }
}

std::expected<void, std::string> create_main_window(Desktop& desktop) {
  auto* scheme = new SchemeContext{
      .source = desktop.options.test_page_dir ? load_page_folder(*desktop.options.test_page_dir) : PageSource{},
      .csp = desktop_content_security_policy(bridge_port(*desktop.bridge))};
  if (desktop.options.test_page_dir) scheme->source.table = scheme->source.folder_table;
  // Every path falls back to the page: without it the window would stay blank.
  if (find_page_asset(scheme->source.table, "/index.html") == nullptr) {
    delete scheme;
    return std::unexpected(std::string("the window has no page to show: its files hold no /index.html"));
  }

  // A stable origin with persistent storage: the page's local storage (theme,
  // onboarding, consent) survives restarts.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", private_folder(g_get_user_data_dir(), "webview").c_str(), "base-cache-directory",
      private_folder(g_get_user_cache_dir(), "webview").c_str(), nullptr);
  // The page talks only to its own core on 127.0.0.1: a proxy from the environment or
  // the desktop's settings would break the bridge, or see its key and every meeting.
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme_name(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme_name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_name.c_str());
  webkit_web_context_register_uri_scheme(context, scheme_name.c_str(), on_scheme_request, scheme,
                                         delete_scheme_context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_user_script(bridge_port(*desktop.bridge), bridge_token(*desktop.bridge));
  const std::string allow = std::string(kAppStartUri) + "*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const std::string choice = desktop.state->settings.lock()->theme;
  const bool dark = theme_is_dark(choice, desktop_prefers_dark());
  // GTK's own dialogs, menus and title bar in the page's theme.
  apply_gtk_theme(choice);
  const std::string theme = theme_user_script(choice, dark);
  WebKitUserScript* theme_script =
      webkit_user_script_new(theme.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, theme_script);
  webkit_user_script_unref(theme_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, TOVALMIE_DEVTOOLS != 0);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  if (desktop.options.test_page_dir) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  desktop.view = view;

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &desktop);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &desktop);
  g_signal_connect(view, "event", G_CALLBACK(on_view_event), &desktop);
  g_signal_connect(view, "notify::zoom-level", G_CALLBACK(keep_zoom), &desktop);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &desktop);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &desktop);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &desktop);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &desktop);

  GtkWidget* window = gtk_application_window_new(desktop.app);
  desktop.window = GTK_WINDOW(window);
  gtk_window_set_title(desktop.window, "Tovalmie");
  gtk_window_set_default_size(desktop.window, kWidth, kHeight);
  GdkGeometry limits{};
  limits.min_width = kMinWidth;
  limits.min_height = kMinHeight;
  gtk_window_set_geometry_hints(desktop.window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(desktop.window, GTK_WIN_POS_CENTER);
  if (desktop.icons != nullptr) gtk_window_set_icon_list(desktop.window, desktop.icons);
  paint_theme_background(desktop, window, dark);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &desktop);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), &desktop);
  gtk_widget_show(GTK_WIDGET(view));

  webkit_web_view_load_uri(view, std::string(kAppStartUri).c_str());
  return {};
}

void restore_main_window(Desktop& desktop, std::string_view token) {
  if (desktop.window == nullptr) {
    log_warn(kLogMain, "The main window is not available yet");
    return;
  }
  desktop.hidden_to_tray = false;
  GtkWidget* widget = GTK_WIDGET(desktop.window);
  const bool wayland = on_wayland(widget);
  // A window that closing minimised comes back on Wayland only as a new one: unmapped
  // and mapped again (the page in it stays as it was).
  if (wayland && desktop.minimized && gtk_widget_get_visible(widget)) {
    gtk_widget_hide(widget);
    desktop.minimized = false;
    log_info(kLogMain, "The main window was minimised, which Wayland lets no program undo: it is shown anew");
  }
  // The launcher's token lets the desktop bring the window in front of others. Any program
  // on the session bus may send one: only what a launcher makes (a short line of printable
  // ASCII) goes on to the display server, which ends a program that sends it an oversized
  // string.
  const bool usable = token.size() <= kMaxTokenLength &&
                      std::ranges::all_of(token, [](char c) { return c > ' ' && c <= '~'; });
  const std::string id(usable ? token : std::string_view{});
  if (wayland) {
    if (!id.empty()) gdk_wayland_display_set_startup_notification_id(gtk_widget_get_display(widget), id.c_str());
    log_info(kLogMain, "The main window asks to come forward {}",
             id.empty() ? "without an activation token: the desktop may leave it behind other windows"
                        : "with the launcher's activation token");
  } else if (!id.empty()) {
    gtk_window_set_startup_id(desktop.window, id.c_str());
  }
  gtk_window_deiconify(desktop.window);
  gtk_widget_show(widget);
  gtk_window_present(desktop.window);
  // A minimised window is restored by the window manager, later: the line waits for it
  // (or, from one that does not answer, says after a moment that it is still minimised).
  desktop.restore_unlogged = true;
  if (desktop.minimized) g_timeout_add(5000, log_restore_now, &desktop);
  else log_restore(desktop);
}

}  // namespace tovalmie
