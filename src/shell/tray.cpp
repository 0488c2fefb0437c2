// The tray: a StatusNotifierItem that this program serves on the session bus itself
// (GDBus), its menu over the dbusmenu protocol (libdbusmenu-glib), and the same menu as
// a pop-up for hosts that ask for it; whether a tray host is there, which decides what
// closing the window does; and the window icon that stands in for the Dock image.
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <span>
#include <string>

#include "core/tray_state.h"
#include "shell/desktop_internal.h"
#include "util/log.h"
#include "util/paths.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

// Everything here works on one shared Desktop. create_tray builds the images and menus, serves the
// item on the bus, and then starts watching for a tray host. News about the host ends in
// set_tray_host, which sets the taskbar hints, the quit shortcut and the fate of a hidden window.
// apply_tray_state stores the new state before it signals the change, because hosts then read the
// values back through on_get_item_property. Clicks in either menu go to handle_menu_event with the
// entry's id.
constexpr const char* kTrayResource = "/app/tovalmie/icons/tray.png";
constexpr const char* kIconFolder = "/app/tovalmie/icons/";

constexpr const char* kItemPath = "/StatusNotifierItem";
// Used twice, for the Menu property and for the dbusmenu server. The two must agree, or a host
// would look for the menu at a path where nothing answers.
constexpr const char* kMenuPath = "/MenuBar";
// Must stay equal to the interface name inside kItemXml: signals are emitted under this constant,
// while properties and methods are served under the name in the XML.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks calls and property reads against this description before they reach the handlers. A
// property added here with a type other than a string or a pixmap list needs its own branch in
// on_get_item_property, whose last line answers with an empty string.
constexpr const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/>
<property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/>
<property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/>
<property name="IconThemePath" type="s" access="read"/>
<property name="IconName" type="s" access="read"/>
<property name="IconPixmap" type="a(iiay)" access="read"/>
<property name="OverlayIconName" type="s" access="read"/>
<property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionIconName" type="s" access="read"/>
<property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionMovieName" type="s" access="read"/>
<property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
<property name="ItemIsMenu" type="b" access="read"/>
<property name="Menu" type="o" access="read"/>
<method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
<signal name="NewTitle"/>
<signal name="NewIcon"/>
<signal name="NewAttentionIcon"/>
<signal name="NewOverlayIcon"/>
<signal name="NewToolTip"/>
<signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface></node>)xml";

// The name serves both as the IconName property and, with ".png" added, as the file written by
// make_tray_images, so a host can find the file in the folder given by IconThemePath.
const char* tray_icon_name(TrayState state) {
  switch (state) {
    case TrayState::Recording: return "tovalmie-tray-recording";
    case TrayState::Transcribing: return "tovalmie-tray-transcribing";
    case TrayState::Idle: break;
  }
  return "tovalmie-tray-idle";
}

// Returns a new reference that the caller must release, or null after logging. GError is filled in
// whenever the result is null, so reading its message needs no further check.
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
  // The tint works on four bytes per pixel, so another layout is turned away here and copy stays
  // null.
  if (gdk_pixbuf_get_has_alpha(base) && gdk_pixbuf_get_bits_per_sample(base) == 8 &&
      gdk_pixbuf_get_n_channels(base) == 4) {
    copy = gdk_pixbuf_copy(base);
    guint length = 0;
    // The length comes from the image instead of height times row stride, since the last row of a
    // pixbuf may lack the padding that the other rows carry.
    guchar* pixels = gdk_pixbuf_get_pixels_with_length(copy, &length);
    tint_rgba_pixels(std::span<std::uint8_t>(pixels, length), gdk_pixbuf_get_width(copy),
                     gdk_pixbuf_get_height(copy), gdk_pixbuf_get_rowstride(copy), tint);
  }
  g_object_unref(base);
  return copy;
}

// The enumerator's value is the slot in tray_images, so a new state needs a slot there as well as
// an entry in the loop of make_tray_images.
std::size_t state_index(TrayState state) { return static_cast<std::size_t>(state); }

// The three states' images, kept for the item's pixmap and written once into a folder
// for hosts that load icons by name.
void make_tray_images(Desktop& desktop) {
  // GLib falls back to the user's cache folder when no runtime folder is set, so this is not null.
  const char* runtime = g_get_user_runtime_dir();
  desktop.tray_dir = fs::path(runtime) / "tovalmie" / "tray";
  const auto made = ensure_private_dir(desktop.tray_dir);
  // Failure here costs only the files: the loop still fills tray_images, and hosts that read
  // IconPixmap get their image from memory.
  if (!made) log_warn(kLogMain, "Could not create {}: {}", desktop.tray_dir.string(), made.error());
  for (TrayState state : {TrayState::Idle, TrayState::Recording, TrayState::Transcribing}) {
    GdkPixbuf* image = tinted_tray_icon(tray_appearance(state).tint);
    // Stored even when null. apply_tray_state relies on that null to keep showing the previous
    // image.
    desktop.tray_images[state_index(state)] = image;
    if (image == nullptr || !made) continue;
    const fs::path file = desktop.tray_dir / (std::string(tray_icon_name(state)) + ".png");
    GError* error = nullptr;
    if (!gdk_pixbuf_save(image, file.c_str(), "png", &error, nullptr)) {
      log_warn(kLogMain, "Could not write the tray image {}: {}", file.string(), error->message);
      g_error_free(error);
    }
  }
}

// An image as the protocol carries it: width, height and ARGB32 pixels in network byte
// order. No image gives an empty list.
GVariant* icon_pixmaps(GdkPixbuf* image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (image != nullptr) {
    const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* rgba = gdk_pixbuf_read_pixels(image);
    std::string argb;
    // Rows are packed without padding, unlike in the pixbuf: a 22 by 22 image takes 22 * 22 * 4 =
    // 1936 bytes, whatever its row stride.
    argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const guchar* p = rgba + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4;
        // Alpha moves from last to first. An opaque pixel stored as 10 20 30 FF goes out as FF 10
        // 20 30, which is ARGB32 with the highest byte first on a machine of either byte order.
        argb += static_cast<char>(p[3]);
        argb += static_cast<char>(p[0]);
        argb += static_cast<char>(p[1]);
        argb += static_cast<char>(p[2]);
      }
    }
    // The bytes are copied into the variant, so argb may go out of scope. The "@ay" below takes
    // this variant as it is and consumes its floating reference.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
  }
  return g_variant_builder_end(&list);
}

GVariant* no_pixmaps() { return icon_pixmaps(nullptr); }

// Values are built afresh on each read, so a host sees the current state as soon as it asks. No
// branch returns null, which GDBus would take as a failure with the error set.
GVariant* on_get_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer data) {
  const auto& desktop = *static_cast<Desktop*>(data);
  const std::string name = property;
  const TrayState state = desktop.tray_state;
  const std::string tooltip(tray_appearance(state).tooltip);
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string("tovalmie");
  if (name == "Title") return g_variant_new_string("Tovalmie");
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconThemePath") return g_variant_new_string(desktop.tray_dir.c_str());
  // The icon follows tray_icon_state, while the tooltip follows tray_state. The two differ after a
  // change to a state whose image could not be made: the old icon stays, with the new tooltip.
  if (name == "IconName") return g_variant_new_string(tray_icon_name(desktop.tray_icon_state));
  if (name == "IconPixmap") return icon_pixmaps(desktop.tray_images[state_index(desktop.tray_icon_state)]);
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip.c_str(), "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  // Reached by OverlayIconPixmap and AttentionIconPixmap, as IconPixmap has been answered above.
  // They need an empty list of the declared type, which the empty string below would not be.
  if (name.ends_with("Pixmap")) return no_pixmaps();
  return g_variant_new_string("");
}

// A host without a menu of its own asks for ours at (x, y) on the screen. The request
// comes over the bus, not as an event of ours: the menu is given the right click it
// stands for, whose pointer it takes for its grab.
void popup_menu(Desktop& desktop, int x, int y) {
  GdkWindow* root = gdk_get_default_root_window();
  // A rectangle of one pixel in root window coordinates, so the menu's top left corner lands on
  // the point the host named, unless GTK has to move it to fit the screen.
  const GdkRectangle at{x, y, 1, 1};
  GdkEvent* click = gdk_event_new(GDK_BUTTON_PRESS);
  // gdk_event_free drops a reference to the event's window, so the event must be given one of its
  // own. Without it the root window would lose a reference with each pop-up.
  click->button.window = GDK_WINDOW(g_object_ref(root));
  click->button.time = GDK_CURRENT_TIME;
  click->button.button = GDK_BUTTON_SECONDARY;
  click->button.x_root = x;
  click->button.y_root = y;
  gdk_event_set_device(click, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(root))));
  gtk_menu_popup_at_rect(GTK_MENU(desktop.tray_menu), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         click);
  gdk_event_free(click);
}

// Runs for the methods declared in kItemXml. SecondaryActivate and Scroll have no branch and do
// nothing, but they still get the empty reply at the end, so the host is not left waiting for an
// answer.
void on_item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  const std::string name = method;
  // A left click on the icon restores the window; the menu opens on a right click.
  if (name == "Activate") {
    restore_main_window(desktop);
  } else if (name == "ContextMenu") {
    gint x = 0, y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    popup_menu(desktop, x, y);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Takes over a floating parameters value on both paths. With no bus or no registered object
// nothing is sent, so callers need not check for a tray first.
void emit_item_signal(Desktop& desktop, const char* signal, GVariant* parameters = nullptr) {
  if (desktop.bus == nullptr || desktop.tray_object == 0) {
    // Sinking the floating reference and dropping it frees the value, which emit_signal would
    // otherwise have consumed.
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  g_dbus_connection_emit_signal(desktop.bus, nullptr, kItemPath, kItemInterface, signal, parameters, nullptr);
}

// ---- the menu, over dbusmenu and as a pop-up

void on_dbusmenu_item(DbusmenuMenuitem* item, guint, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tovalmie-id"));
  if (id != nullptr) handle_menu_event(*static_cast<Desktop*>(data), id);
}

// A null id makes a separator, which has no label and no handler. The returned pointer is borrowed
// and stays valid only as long as the root keeps the item.
DbusmenuMenuitem* dbusmenu_item(Desktop& desktop, DbusmenuMenuitem* root, const char* id, const char* text) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  if (id == nullptr) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
  } else {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, text);
    // Only the pointer is stored, not a copy of the text. That holds because build_menus passes
    // string literals; an id built at run time would need g_object_set_data_full and a copy.
    g_object_set_data(G_OBJECT(item), "tovalmie-id", const_cast<char*>(id));
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_dbusmenu_item), &desktop);
  }
  dbusmenu_menuitem_child_append(root, item);
  g_object_unref(item);  // the root holds it
  return item;
}

void on_menu_item(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tovalmie-id"));
  if (id != nullptr) handle_menu_event(*static_cast<Desktop*>(data), id);
}

// The pop-up twin of dbusmenu_item, with the same rules for a null id and for the id's lifetime.
// The menu takes over the new widget's floating reference.
GtkWidget* popup_item(Desktop& desktop, GtkWidget* menu, const char* id, const char* text) {
  GtkWidget* item = id == nullptr ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(text);
  if (id != nullptr) {
    g_object_set_data(G_OBJECT(item), "tovalmie-id", const_cast<char*>(id));
    g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), &desktop);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// Both menus come from one table, so their entries and order cannot drift apart. The id is what
// reaches handle_menu_event; the text is only shown.
void build_menus(Desktop& desktop) {
  struct Entry {
    const char* id;
    const char* text;
  };
  const Entry entries[] = {{"show", "Show Tovalmie"},
                           {"new_meeting", "New Meeting"},
                           {"toggle_recording", "Start Recording"},
                           {nullptr, nullptr},
                           {"quit", "Quit"}};
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  desktop.tray_menu = gtk_menu_new();
  // A new menu is a floating widget with no parent to claim it, so Desktop takes ownership here
  // and keeps the menu between pop-ups.
  g_object_ref_sink(desktop.tray_menu);
  for (const Entry& entry : entries) {
    DbusmenuMenuitem* item = dbusmenu_item(desktop, root, entry.id, entry.text);
    GtkWidget* widget = popup_item(desktop, desktop.tray_menu, entry.id, entry.text);
    // The toggle entry is remembered in both forms because apply_tray_state later changes its
    // label and whether it can be chosen. The text in the table is only its starting label.
    if (entry.id != nullptr && std::string_view(entry.id) == "toggle_recording") {
      desktop.toggle_menu_item = item;
      desktop.toggle_item = widget;
    }
  }
  gtk_widget_show_all(desktop.tray_menu);
  desktop.menu_server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(desktop.menu_server, root);
  // The server now holds the root, and through it the items, including the borrowed
  // toggle_menu_item.
  g_object_unref(root);
}

// ---- the tray host

void apply_taskbar_hints(Desktop& desktop) {
  if (desktop.window == nullptr) return;
  const bool skip = desktop.hide_dock_icon && desktop.tray_host.value_or(false);
  gtk_window_set_skip_taskbar_hint(desktop.window, skip);
  gtk_window_set_skip_pager_hint(desktop.window, skip);
}

void set_tray_host(Desktop& desktop, bool present) {
  // An empty tray_host equals neither true nor false, so the first answer passes even when it is
  // false and sets up the shortcut and hints. Later repeats of the same answer stop here.
  if (desktop.tray_host == present) return;
  desktop.tray_host = present;
  apply_taskbar_hints(desktop);
  // A window hidden into the tray would now be out of reach: it comes back minimised.
  if (!present && desktop.hidden_to_tray && desktop.window != nullptr) {
    desktop.hidden_to_tray = false;
    // Iconify comes before show, so that the window is mapped minimised instead of opening in
    // front of the user.
    gtk_window_iconify(desktop.window);
    gtk_widget_show(GTK_WIDGET(desktop.window));
  }
  // Without a tray the window is the only way back: closing minimises it, Ctrl+Q quits.
  const gchar* quit_keys[] = {present ? nullptr : "<Control>q", nullptr};
  gtk_application_set_accels_for_action(desktop.app, "app.quit", quit_keys);
  if (present)
    log_info(kLogMain, "A system tray shows Tovalmie: closing the window hides it; Quit in the tray menu ends Tovalmie");
  else
    log_info(kLogMain, "No system tray is running: closing the window minimises it; Ctrl+Q in the window ends Tovalmie");
}

// A failed call, a timeout or a value that is not a boolean counts as no host, which leaves the
// user a window that can be reached without a tray.
void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  bool present = false;
  if (reply != nullptr) {
    GVariant* value = nullptr;
    // The call named "(v)" as its reply type, so GDBus turns any other shape into an error and
    // this unpacking matches.
    g_variant_get(reply, "(v)", &value);
    present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  set_tray_host(*static_cast<Desktop*>(data), present);
}

// Asynchronous, with a limit of 5000 ms and nothing to cancel it, so Desktop must still exist when
// on_host_answer runs. The result arrives there and not here.
void ask_for_host(Desktop& desktop) {
  g_dbus_connection_call(desktop.bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_host_answer, &desktop);
}

// The subscription takes every signal of the watcher, so names other than these two are ignored
// here. A new host settles the matter at once, while a departing one needs a fresh question.
void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                       gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  const std::string name = signal;
  if (name == "StatusNotifierHostRegistered") set_tray_host(desktop, true);
  else if (name == "StatusNotifierHostUnregistered") ask_for_host(desktop);  // another host may remain
}

void on_registered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
  } else {
    log_warn(kLogMain, "The system tray did not take Tovalmie's icon: {}", error->message);
    g_error_free(error);
  }
}

// A watcher (re)started: it learns of our item, and says whether a host shows items.
void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  const char* self = g_dbus_connection_get_unique_name(bus);
  // The item is registered by this connection's unique bus name, and the host then looks for it at
  // the standard path in kItemPath. It must be done again for each new watcher, which knows
  // nothing of earlier registrations.
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", self != nullptr ? self : ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, on_registered, &desktop);
  ask_for_host(desktop);
}

// Also called soon after the watch starts if no watcher owns the name, which gives tray_host its
// first value on a desktop without a tray.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  set_tray_host(*static_cast<Desktop*>(data), false);
}

// Every size the build rendered of one window icon: "{name}-{size}.png".
GList* load_icon_sizes(std::string_view name) {
  GList* icons = nullptr;
  gchar** files = g_resources_enumerate_children(kIconFolder, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  for (gchar** file = files; file != nullptr && *file != nullptr; ++file) {
    const std::string_view file_name = *file;
    if (!file_name.starts_with(name) || !file_name.ends_with(".png")) continue;
    // What lies between the name and ".png" must be a dash and digits. For "icon", the file
    // "icon-32.png" leaves "-32" and is taken, while "icon-recording-32.png" leaves
    // "-recording-32" and is skipped, so the two sets do not mix.
    const std::string_view size = file_name.substr(name.size(), file_name.size() - name.size() - 4);
    if (size.size() < 2 || size[0] != '-' || size.find_first_not_of("0123456789", 1) != std::string_view::npos)
      continue;
    if (GdkPixbuf* image = load_resource_image((kIconFolder + std::string(file_name)).c_str()))
      icons = g_list_append(icons, image);
  }
  g_strfreev(files);
  return g_list_sort(icons, [](gconstpointer a, gconstpointer b) {
    return gdk_pixbuf_get_width(GDK_PIXBUF(a)) - gdk_pixbuf_get_width(GDK_PIXBUF(b));
  });
}

}  // namespace

// Should run before apply_tray_state, which picks the window's icon from these two lists. They
// stay in Desktop so that switching states needs no further loading.
void load_icons(Desktop& desktop) {
  desktop.icons = load_icon_sizes("icon");
  desktop.recording_icons = load_icon_sizes("icon-recording");
  if (desktop.icons != nullptr) gtk_window_set_default_icon_list(desktop.icons);
}

// The images and menus come first because a host may read them as soon as the item is on the bus.
// They are also made without a bus, where only the tray host is settled as absent.
void create_tray(Desktop& desktop) {
  make_tray_images(desktop);
  build_menus(desktop);
  desktop.bus = g_application_get_dbus_connection(G_APPLICATION(desktop.app));
  if (desktop.bus == nullptr) {
    log_warn(kLogMain, "No session bus: Tovalmie has no tray icon");
    set_tray_host(desktop, false);
    return;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_item_method, on_get_item_property, nullptr, {}};
  GError* error = nullptr;
  desktop.tray_object =
      g_dbus_connection_register_object(desktop.bus, kItemPath, node->interfaces[0], &vtable, &desktop, nullptr, &error);
  // The registered object keeps its own reference to the interface description, so the parsed node
  // can go.
  g_dbus_node_info_unref(node);
  if (desktop.tray_object == 0) {
    log_warn(kLogMain, "Could not offer the tray icon on the session bus: {}", error->message);
    g_error_free(error);
  }
  // The subscription is in place before the name watch, so a host that registers while the first
  // question is still under way is not missed.
  g_dbus_connection_signal_subscribe(desktop.bus, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, &desktop, nullptr);
  // Starting the watch calls one of the two handlers even if nothing changes later, so a watcher
  // that was already running is found as well.
  g_bus_watch_name_on_connection(desktop.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                 on_watcher_vanished, &desktop, nullptr);
}

// Brings the window icon, both menus and the tray item to one state. The menu changes come
// straight from here, while the tray item only announces that its values changed.
void apply_tray_state(Desktop& desktop, TrayState state) {
  const TrayAppearance look = tray_appearance(state);
  GList* icons = look.recording_icon ? desktop.recording_icons : desktop.icons;
  // An empty list is passed over, so the window keeps its present icon instead of losing it.
  if (desktop.window != nullptr && icons != nullptr) gtk_window_set_icon_list(desktop.window, icons);
  const std::string toggle_text(look.toggle_text);
  if (desktop.toggle_item != nullptr) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(desktop.toggle_item), toggle_text.c_str());
    gtk_widget_set_sensitive(desktop.toggle_item, look.toggle_enabled);
  }
  if (desktop.toggle_menu_item != nullptr) {
    dbusmenu_menuitem_property_set(desktop.toggle_menu_item, DBUSMENU_MENUITEM_PROP_LABEL, toggle_text.c_str());
    dbusmenu_menuitem_property_set_bool(desktop.toggle_menu_item, DBUSMENU_MENUITEM_PROP_ENABLED, look.toggle_enabled);
  }
  desktop.tray_state = state;
  // An image that could not be made leaves the previous one; the tooltip always changes.
  if (desktop.tray_images[state_index(state)] != nullptr) {
    // Must be set before NewIcon goes out, since the host answers that signal by reading IconName
    // or IconPixmap, and both look at this field.
    desktop.tray_icon_state = state;
    emit_item_signal(desktop, "NewIcon");
  }
  emit_item_signal(desktop, "NewToolTip");
  emit_item_signal(desktop, "NewStatus", g_variant_new("(s)", "Active"));
}

// The wish is kept even when it cannot take effect yet: set_tray_host applies the hints again once
// a host appears or goes away.
void apply_hide_dock_icon(Desktop& desktop, bool hide) {
  desktop.hide_dock_icon = hide;
  apply_taskbar_hints(desktop);
}

}  // namespace tovalmie
