// Services of the test's own on the private session bus, standing in for what a desktop
// runs: a notification server (org.freedesktop.Notifications), a tray host's
// StatusNotifierWatcher (org.kde.StatusNotifierWatcher) and the desktop portal's file
// chooser (org.freedesktop.portal.FileChooser, which GTK uses with GTK_USE_PORTAL=1). They answer on a thread of
// their own; the test reads what they were sent and calls the program back.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

namespace tovalmie::testing {

// Puts fake desktop services on one private bus connection and records what the program under test
// sends them. The constructor registers the objects and starts a thread running a main loop;
// on_method and on_get_property answer there, while the test calls the public methods from its own
// thread. Both sides meet in the lists and the host flag guarded by mutex_. Check connected()
// first, then claim a name with a serve method before the program looks for it; signals and calls
// to the program go out over the same connection.
class BusServices {
 public:
  struct Notification {
    std::string app, title, body;
  };
  struct Item {
    std::string service, path;  // where the program serves its tray item
  };
  struct Dialog {
    std::string method, folder, name;  // "OpenFile" or "SaveFile"; where it opens; the file name
    std::vector<std::string> filters{};  // the names of its file filters
  };

  // The connection error is dropped, so a failed connect shows only as connected() being false.
  // Methods that signal or call the program use the connection unchecked and need connected() to
  // be true.
  explicit BusServices(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // The objects answer on this object's thread: registered before it runs, while
    // its context is still this thread's default.
    if (connection_ != nullptr)
      for (const char* xml : {kNotificationsXml, kWatcherXml, kFileChooserXml, kProxyXml, kNetworkXml})
        register_object(xml);
    g_main_context_pop_thread_default(context_);
    // Started even without a connection, so the destructor can quit and join in either case.
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }

  // The order matters: once the thread is joined no handler can still be using this object, and
  // only then are the connection, the loop and the context it ran on released.
  ~BusServices() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  BusServices(const BusServices&) = delete;
  BusServices& operator=(const BusServices&) = delete;

  bool connected() const { return connection_ != nullptr; }

  // A notification server that shows plain text bodies.
  bool serve_notifications() {
    return own("org.freedesktop.Notifications");
  }

  // A tray host's watcher; `host` says whether a host (a panel showing items) is there.
  bool serve_watcher(bool host) {
    {
      // Set before the name is claimed, so a program that sees the watcher appear and asks at once
      // already reads the right host state.
      std::lock_guard lock(mutex_);
      host_ = host;
    }
    return own("org.kde.StatusNotifierWatcher");
  }

  // A file chooser that answers each dialog from the queue of `answer_dialog`, a moment
  // after it was asked (a path, or cancel when the queue is empty or holds none).
  bool serve_file_chooser() {
    return own("org.freedesktop.portal.Desktop");
  }

  // Answers are used first in, first out, one per dialog, and must be queued before the dialog is
  // asked for. After queuing "/tmp/a.wav" and then nullopt, the first dialog returns that file and
  // the second is cancelled. Paths must be absolute, because they are turned into file URIs.
  void answer_dialog(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(path));
  }

  // Returns a copy taken under the lock, so the test can go through it while the service thread
  // adds more.
  std::vector<Dialog> dialogs() {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }

  // The panel that shows tray items starts (true) or ends (false).
  void set_host(bool host) {
    {
      // The flag changes before the signal goes out, and the lock is released first: a program
      // that answers the signal by reading IsStatusNotifierHostRegistered gets the new value.
      std::lock_guard lock(mutex_);
      host_ = host;
    }
    g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
                                  nullptr);
    // Emitting only queues the message; the flush makes sure it has left this process before the
    // test goes on.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  // Gives up a name served here, as a desktop's service does when it ends.
  void stop_serving(const std::string& name) {
    // Only the name goes. The objects stay registered and the recorded lists stay as they are, so
    // a serve method can claim the name again later.
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", name.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }

  std::vector<Notification> notifications() {
    std::lock_guard lock(mutex_);
    return notifications_;
  }

  // The latest registration wins. Entries are not removed when the program ends, so after a
  // restart wait for a new registration rather than for any item.
  std::optional<Item> item() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return items_.back();
  }

  // Polls `ready` on the calling thread about every 50 ms. It is checked once more after the
  // deadline, so a limit of zero still tests it once, and a condition met during the last sleep
  // counts.
  template <typename Ready>
  static bool wait_until(Ready ready, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
  }

  // Calls the program; the reply, or null with the error in `error`.
  GVariant* call(const Item& at, const char* interface, const char* method, GVariant* args, std::string* error) {
    // Blocks for up to 10 seconds. A floating `args` is consumed by the call, while a reply that
    // is not null belongs to the caller, who must unref it. `error` may be null when the reason
    // does not matter.
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, at.service.c_str(), at.path.c_str(), interface, method,
                                                  args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    if (reply == nullptr) {
      if (error != nullptr) *error = failure->message;
      g_error_free(failure);
    }
    return reply;
  }

  // One property of the program's object; null when it cannot be read.
  GVariant* property(const Item& at, const char* interface, const char* name) {
    GVariant* reply = call(at, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
                           nullptr);
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    // Get wraps its result in a variant; this takes out the inner value with a reference of its
    // own, so it outlives the reply. The caller must unref it.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

 private:
  // GDBus checks incoming arguments against these signatures before on_method runs, which is why
  // the handlers unpack without checking types. A signature changed here needs the matching format
  // string changed there.
  static constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>)";
  static constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
<signal name="StatusNotifierHostUnregistered"/>
</interface></node>)";
  static constexpr const char* kFileChooserXml = R"(<node><interface name="org.freedesktop.portal.FileChooser">
<method name="OpenFile"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
<arg type="o" direction="out"/></method>
<method name="SaveFile"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
<arg type="o" direction="out"/></method>
<property name="version" type="u" access="read"/>
</interface></node>)";

  // With GTK_USE_PORTAL=1 the program's network code asks the portal too: no proxy, and
  // a network that is there.
  static constexpr const char* kProxyXml = R"(<node><interface name="org.freedesktop.portal.ProxyResolver">
<method name="Lookup"><arg type="s" direction="in"/><arg type="as" direction="out"/></method>
<property name="version" type="u" access="read"/>
</interface></node>)";
  // The three properties repeat what the Get methods answer, so on_method and on_get_property must
  // agree: available, not metered, connectivity 4.
  static constexpr const char* kNetworkXml = R"(<node><interface name="org.freedesktop.portal.NetworkMonitor">
<method name="GetAvailable"><arg type="b" direction="out"/></method>
<method name="GetMetered"><arg type="b" direction="out"/></method>
<method name="GetConnectivity"><arg type="u" direction="out"/></method>
<property name="available" type="b" access="read"/>
<property name="metered" type="b" access="read"/>
<property name="connectivity" type="u" access="read"/>
<property name="version" type="u" access="read"/>
</interface></node>)";

  // Each description must parse and hold one interface whose name is in the table below; a name
  // missing there registers nothing, without an error. Three portal interfaces share one path,
  // which D-Bus allows. `this` is passed along as the handlers' data.
  void register_object(const char* xml) {
    static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
    static const std::pair<std::string_view, const char*> paths[] = {
        {"org.freedesktop.Notifications", "/org/freedesktop/Notifications"},
        {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"},
        {"org.freedesktop.portal.FileChooser", "/org/freedesktop/portal/desktop"},
        {"org.freedesktop.portal.ProxyResolver", "/org/freedesktop/portal/desktop"},
        {"org.freedesktop.portal.NetworkMonitor", "/org/freedesktop/portal/desktop"}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    for (const auto& [interface, path] : paths)
      if (interface == node->interfaces[0]->name)
        g_dbus_connection_register_object(connection_, path, node->interfaces[0], &vtable, this, nullptr, nullptr);
    // The connection holds its own reference to the interface description, so the parsed node can
    // go.
    g_dbus_node_info_unref(node);
  }

  // True only when this request made the connection the owner. A name held by another connection
  // gives false, and so does asking again for one already owned here.
  bool own(const char* name) {
    if (connection_ == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer == 1;  // the primary owner
  }

  // Runs on the service thread for all five interfaces and picks the answer by method name alone,
  // so a method added to one interface must not share its name with one in another that should
  // answer differently.
  static void on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<BusServices*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "tovalmie-tests", "1", "1.2"));
    } else if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      // The & strings point into `parameters` and are valid only during this call; storing them in
      // a Notification copies them. The hints and actions are skipped.
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &body, nullptr, nullptr,
                    &timeout);
      std::lock_guard lock(self->mutex_);
      // A replacement is recorded as a further entry, since the replaced id is not used. The id
      // returned is the new count: 1 for the first notification, 2 for the second.
      self->notifications_.push_back({app, title, body});
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u)", static_cast<guint32>(self->notifications_.size())));
    } else if (name == "Lookup") {
      const gchar* direct[] = {"direct://", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", direct));
    } else if (name == "GetAvailable" || name == "GetMetered") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", name == "GetAvailable"));
    } else if (name == "GetConnectivity") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 4u));  // full
    } else if (name == "OpenFile" || name == "SaveFile") {
      self->answer_file_chooser(connection, sender, name, parameters, invocation);
    } else if (name == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // A path names an object of the caller; a bus name serves the usual path.
      Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
      {
        // Stored before the reply is sent, so item() finds it as soon as the program's
        // registration call returns.
        std::lock_guard lock(self->mutex_);
        self->items_.push_back(item);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      // The bus name and path are joined without a separator: caller ":1.42" registering "/tray"
      // is announced as ":1.42/tray", and "org.example.App" as
      // "org.example.App/StatusNotifierItem".
      const std::string announced = item.service + item.path;
      g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", announced.c_str()), nullptr);
    } else {
      // Reached by CloseNotification and RegisterStatusNotifierHost, which declare no results, so
      // an empty reply is valid. A new method with results needs a branch of its own.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError**, gpointer data) {
    auto* self = static_cast<BusServices*>(data);
    std::lock_guard lock(self->mutex_);
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->host_);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    if (name == "version") return g_variant_new_uint32(3);
    if (name == "available") return g_variant_new_boolean(TRUE);
    if (name == "metered") return g_variant_new_boolean(FALSE);
    if (name == "connectivity") return g_variant_new_uint32(4);
    // What is left is RegisteredStatusNotifierItems; any new readable property must be handled
    // above this point, or it would be answered with the item list.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& item : self->items_) g_variant_builder_add(&items, "s", (item.service + item.path).c_str());
    return g_variant_builder_end(&items);
  }

  // What the delayed answer needs after the method handler has returned, hence the string copies.
  // The timer callback deletes it; the connection is borrowed and not referenced here.
  struct Response {
    GDBusConnection* connection;
    std::string sender, handle;
    std::optional<std::string> path;
  };

  void answer_file_chooser(GDBusConnection* connection, const gchar* sender, const std::string& method,
                           GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* options = g_variant_get_child_value(parameters, 2);
    // Kept when the caller sends no handle_token, as a failed lookup leaves the variable
    // untouched.
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    Dialog dialog{.method = method, .folder = "", .name = ""};
    if (GVariant* filters = g_variant_lookup_value(options, "filters", G_VARIANT_TYPE("a(sa(us))"))) {
      GVariantIter iter;
      g_variant_iter_init(&iter, filters);
      const gchar* filter_name = nullptr;
      GVariant* patterns = nullptr;
      while (g_variant_iter_next(&iter, "(&s@a(us))", &filter_name, &patterns)) {
        dialog.filters.emplace_back(filter_name);
        // The @ format hands out a new reference on each round, unlike the borrowed filter name.
        g_variant_unref(patterns);
      }
      g_variant_unref(filters);
    }
    // The folder arrives as a byte string, not as text, because file names need not be UTF-8.
    if (GVariant* folder = g_variant_lookup_value(options, "current_folder", G_VARIANT_TYPE_BYTESTRING)) {
      dialog.folder = g_variant_get_bytestring(folder);
      g_variant_unref(folder);
    }
    const gchar* name = nullptr;
    if (g_variant_lookup(options, "current_name", "&s", &name)) dialog.name = name;
    std::string caller = sender + 1;  // ":1.42" -> "1_42"
    for (char& c : caller)
      if (c == '.') c = '_';
    // The caller can work out this path beforehand from its own bus name and token, and listen on
    // it early: ":1.42" with token "t7" gives a path ending in "/request/1_42/t7".
    auto* response = new Response{connection, sender, "/org/freedesktop/portal/desktop/request/" + caller + "/" + token,
                                  std::nullopt};
    {
      // Recording the dialog and taking its answer under one lock means that a test which sees the
      // dialog in dialogs() knows its answer is already settled.
      std::lock_guard lock(mutex_);
      dialogs_.push_back(dialog);
      if (!answers_.empty()) {
        response->path = answers_.front();
        answers_.erase(answers_.begin());
      }
    }
    // Not earlier: `token` and `name` point into the options and were copied just above.
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", response->handle.c_str()));
    // The caller listens for the answer on the request's path; give it a moment.
    GSource* later = g_timeout_source_new(200);
    g_source_set_callback(
        later,
        [](gpointer data) -> gboolean {
          auto* r = static_cast<Response*>(data);
          GVariantBuilder results;
          g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
          if (r->path) {
            gchar* uri = g_filename_to_uri(r->path->c_str(), nullptr, nullptr);
            const gchar* uris[] = {uri, nullptr};
            g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
            g_free(uri);
          }
          // Sent to the asking program alone. A chosen path gives code 0 with "uris"; a cancel
          // gives code 1 with empty results.
          g_dbus_connection_emit_signal(r->connection, r->sender.c_str(), r->handle.c_str(),
                                        "org.freedesktop.portal.Request", "Response",
                                        g_variant_new("(ua{sv})", r->path ? 0u : 1u, &results), nullptr);
          delete r;
          return G_SOURCE_REMOVE;
        },
        response, nullptr);
    // Attached to this object's own context, the one its thread runs; the process's default
    // context may have no loop running. The context keeps its own reference until the callback
    // returns G_SOURCE_REMOVE.
    g_source_attach(later, context_);
    g_source_unref(later);
  }

  // These three are set before the thread starts and released after it is joined, so both threads
  // read them without the lock.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  // Guards the lists and the flag below, which the test's thread and the service thread both use.
  std::mutex mutex_;
  std::vector<Notification> notifications_;
  std::vector<Item> items_;
  std::vector<Dialog> dialogs_;
  std::vector<std::optional<std::string>> answers_;
  bool host_ = false;
};

}  // namespace tovalmie::testing
