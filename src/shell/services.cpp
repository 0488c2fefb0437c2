// The shell services in the desktop: GTK file dialogs (through the desktop's portal
// when there is one), the clipboard, libnotify notifications (none while the window has
// the focus), keybinder global shortcuts (X11), and the window's show, unminimise and
// focus.
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libnotify/notify.h>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/shell_services.h"
#include "shell/desktop_internal.h"
#include "util/json.h"
#include "util/log.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <gdk/gdkx.h>

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

// Runs `work` on the main thread and waits for its result; `fallback` when the main
// loop is gone before it ran.
template <typename T>
T on_main(Desktop& desktop, std::function<T()> work, T fallback) {
  if (g_main_context_is_owner(g_main_context_default())) return work();
  auto result = std::make_shared<std::promise<T>>();
  auto future = result->get_future();
  desktop.shell.run_on_main([work = std::move(work), result] { result->set_value(work()); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fallback;
  }
}

using DialogAnswer = ServiceResult<std::optional<std::string>>;

struct DialogWait {
  Desktop* desktop = nullptr;
  bool folder = false;  // a folder was asked for
  std::promise<DialogAnswer> answer;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* wait = static_cast<DialogWait*>(data);
  // One answer per dialog, whatever else the dialog reports afterwards.
  g_signal_handlers_disconnect_by_data(dialog, wait);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = file;
      g_free(file);
    }
  }
  // The next dialog opens where the user just was.
  if (path) wait->desktop->last_dialog_folder = wait->folder ? fs::path(*path) : fs::path(*path).parent_path();
  wait->answer.set_value(std::move(path));
  delete wait;
  g_object_unref(dialog);
}

// Where a dialog opens when the page names no folder: the last folder used, else the
// Documents folder, else home (never the folder the program was started from).
fs::path dialog_start_folder(const Desktop& desktop) {
  std::error_code ec;
  if (!desktop.last_dialog_folder.empty() && fs::is_directory(desktop.last_dialog_folder, ec))
    return desktop.last_dialog_folder;
  if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS))
    if (fs::is_directory(documents, ec)) return documents;
  return g_get_home_dir();
}

void add_filter(GtkFileChooser* chooser, const FileDialogRequest& request) {
  if (request.extensions.empty()) return;
  GtkFileFilter* filter = gtk_file_filter_new();
  std::string name = request.filter_name.value_or("");
  for (const auto& extension : request.extensions) {
    // Both cases: "meeting.WAV" is as much an audio file as "meeting.wav".
    std::string pattern = "*.";
    for (char c : extension)
      pattern += std::isalpha(static_cast<unsigned char>(c)) != 0
                     ? fmt::format("[{}{}]", static_cast<char>(std::tolower(c)), static_cast<char>(std::toupper(c)))
                     : std::string(1, c);
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    if (!request.filter_name) name += (name.empty() ? "" : ", ") + extension;
  }
  gtk_file_filter_set_name(filter, name.c_str());
  gtk_file_chooser_add_filter(chooser, filter);
}

DialogAnswer run_file_dialog(Desktop& desktop, const FileDialogRequest& request) {
  auto* wait = new DialogWait{.desktop = &desktop,
                              .folder = request.kind == FileDialogRequest::Kind::OpenFolder,
                              .answer = {}};
  auto future = wait->answer.get_future();
  const bool shown = on_main<bool>(
      desktop,
      [&desktop, &request, wait] {
        const bool save = request.kind == FileDialogRequest::Kind::Save;
        const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : request.kind == FileDialogRequest::Kind::OpenFolder
                                                ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
        const std::string title = request.title.value_or(save ? "Save" : "Open");
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), desktop.window, action,
                                                                   save ? "_Save" : "_Open", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // A folder the page names wins; a bare file name only names the file.
        const fs::path path(request.default_path.value_or(""));
        std::error_code ec;
        const bool names_folder = !path.empty() && fs::is_directory(path, ec);
        fs::path folder = dialog_start_folder(desktop);
        if (names_folder) folder = path;
        else if (path.has_parent_path() && fs::is_directory(path.parent_path(), ec)) folder = path.parent_path();
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        if (save && !path.empty() && !names_folder) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        add_filter(chooser, request);
        g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), wait);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        return true;
      },
      false);
  if (!shown) {
    delete wait;
    return std::unexpected(std::string("Tovalmie is closing"));
  }
  return future.get();
}

// ---- notifications

std::mutex notify_mutex;

bool notifications_ready() {
  std::lock_guard lock(notify_mutex);
  if (!notify_is_initted() && !notify_init("Tovalmie")) return false;
  gchar *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  const bool answered = notify_get_server_info(&name, &vendor, &version, &spec) != 0;
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec);
  return answered;
}

bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* item = caps; item != nullptr; item = item->next)
    markup = markup || g_strcmp0(static_cast<const char*>(item->data), "body-markup") == 0;
  g_list_free_full(caps, g_free);
  return markup;
}

ServiceResult<void> send_notification(std::string_view title, std::string_view body) {
  if (!notifications_ready()) return std::unexpected(std::string("No notification service answers on this desktop"));
  const std::string title_text(title);
  // A server that reads markup must not read the page's text as markup.
  std::string body_text(body);
  if (server_reads_markup()) {
    gchar* escaped = g_markup_escape_text(body_text.c_str(), static_cast<gssize>(body_text.size()));
    body_text = escaped;
    g_free(escaped);
  }
  NotifyNotification* note = notify_notification_new(title_text.c_str(), body_text.c_str(), "app.tovalmie.desktop");
  GError* error = nullptr;
  const bool shown = notify_notification_show(note, &error) != 0;
  g_object_unref(note);
  if (!shown) {
    std::string text = fmt::format("The notification could not be shown: {}", error->message);
    g_error_free(error);
    return std::unexpected(std::move(text));
  }
  return {};
}

// Whether the window has the keyboard focus. A global shortcut's keyboard grab makes GTK
// report the window inactive while the keys are down, though the focus never left it:
// on X11 the server's own focus (which a grab leaves alone) settles it.
bool window_has_focus(const Desktop& desktop) {
  if (desktop.window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(desktop.window))) return false;
  if (gtk_window_is_active(desktop.window)) return true;
  GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(desktop.window));
  if (own == nullptr || !GDK_IS_X11_DISPLAY(gdk_window_get_display(own))) return false;
  Display* x = GDK_WINDOW_XDISPLAY(own);
  const Window top = GDK_WINDOW_XID(own);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  // The focus may sit on a window inside ours.
  while (focus != None && focus != PointerRoot && focus != top) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, focus, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    if (parent == root) return false;
    focus = parent;
  }
  return focus == top;
}

ServiceResult<void> notify_unless_focused(Desktop& desktop, std::string_view title, std::string_view body) {
  if (on_main<bool>(desktop, [&desktop] { return window_has_focus(desktop); }, false)) {
    log_info(kLogMain, "The notification \"{}\" was not shown: the window has the focus", title);
    return {};
  }
  return send_notification(title, body);
}

// ---- global shortcuts

// How often the keys of a shortcut another program took are tried again.
constexpr guint kRetakeIntervalMs = 1000;

struct Shortcuts {
  bool initialised = false;
  bool suspended = false;                         // while the page captures a combination
  std::map<std::string, std::string> page_names;  // GTK accelerator -> the page's
  // Registered by the page, but another program holds the keys: it took them while a
  // capture had let them go, or held them when the page registered the shortcut; tried
  // again every kRetakeIntervalMs by `retake_source`.
  std::set<std::string> lost;
  guint retake_source = 0;
  // Keys down on the root window, where the server sends the presses of grabbed keys;
  // `repeat` tells whether the press being handled is the keyboard's auto-repeat.
  std::set<unsigned> keys_down;
  unsigned released_code = 0;
  Time released_at = 0;
  bool repeat = false;
};

Shortcuts& shortcuts() {
  static Shortcuts s;
  return s;
}

// A combination held down repeats its press: a held record shortcut would start and
// stop a recording again and again. GDK asks the server for detectable repeat (presses
// without releases); without it a repeat is a release and a press at the same time.
// Runs before keybinder's own filter on the root window, which calls `on_shortcut`.
GdkFilterReturn note_repeats(GdkXEvent* native, GdkEvent*, gpointer) {
  const auto* event = static_cast<const XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const XKeyEvent& key = event->xkey;
  if (key.window != key.root) return GDK_FILTER_CONTINUE;
  Shortcuts& s = shortcuts();
  if (event->type == KeyPress) {
    const bool fresh = s.keys_down.insert(key.keycode).second;
    s.repeat = !fresh || (key.keycode == s.released_code && key.time == s.released_at);
  } else {
    s.keys_down.erase(key.keycode);
    s.released_code = key.keycode;
    s.released_at = key.time;
  }
  return GDK_FILTER_CONTINUE;
}

// When the grabs change a release may go to another window: start afresh.
void forget_keys_down(Shortcuts& s) {
  s.keys_down.clear();
  s.repeat = false;
}

void on_shortcut(const char* keystring, void* data) {
  auto& desktop = *static_cast<Desktop*>(data);
  if (shortcuts().repeat) return;
  const auto found = shortcuts().page_names.find(keystring);
  if (found == shortcuts().page_names.end()) return;
  JsonWriter w;
  w.begin_object().field("accelerator", found->second).field("state", "Pressed").end_object();
  (void)desktop.shell.emit("shell-shortcut", w.take());
}

// Whether the keyboard has a key that gives `gtk`'s key without Shift or another level:
// only such a key can be taken.
bool keyboard_has_key(const std::string& gtk) {
  guint keyval = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse(gtk.c_str(), &keyval, &modifiers);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  bool found = false;
  if (keyval != 0 && gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval,
                                                       &keys, &count)) {
    for (gint i = 0; i < count && !found; ++i) found = keys[i].group == 0 && keys[i].level == 0;
    g_free(keys);
  }
  return found;
}

ServiceResult<void> unbind_shortcut(Desktop& desktop, std::string_view accelerator) {
  auto gtk = accelerator_to_gtk(accelerator);
  if (!gtk) return std::unexpected(gtk.error());
  return on_main<ServiceResult<void>>(
      desktop,
      [gtk = *gtk]() -> ServiceResult<void> {
        Shortcuts& s = shortcuts();
        const bool held = s.page_names.erase(gtk) > 0 && s.lost.erase(gtk) == 0;
        if (held && !s.suspended) keybinder_unbind_all(gtk.c_str());
        forget_keys_down(s);
        return {};
      },
      ServiceResult<void>{});
}

// Whether another program holds the keys of `gtk` (X11), found by grabbing them for an
// instant the way keybinder grabs them: each key of the keyboard's first layout that gives
// the key without another level, with the lock keys' variants (Num Lock, Caps Lock and
// both). One variant held elsewhere fails keybinder's whole grab, which it reports with a
// warning each time: the lost keys are tried every second.
bool keys_held_elsewhere(const std::string& gtk) {
  guint keyval = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse(gtk.c_str(), &keyval, &modifiers);
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  gdk_keymap_map_virtual_modifiers(keymap, &modifiers);
  // The real modifiers only; the virtual ones (Super) are mapped onto them above.
  const unsigned real = modifiers & (ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask |
                                     Mod5Mask);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (keyval == 0 || !gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const Window root = gdk_x11_get_default_root_xwindow();
  gdk_x11_display_error_trap_push(display);
  for (gint i = 0; i < count; ++i) {
    if (keys[i].group != 0 || keys[i].level != 0) continue;
    for (const unsigned locks : {0u, unsigned{Mod2Mask}, unsigned{LockMask}, unsigned{Mod2Mask | LockMask}}) {
      XGrabKey(x, static_cast<int>(keys[i].keycode), real | locks, root, False, GrabModeAsync, GrabModeAsync);
      XUngrabKey(x, static_cast<int>(keys[i].keycode), real | locks, root);
    }
  }
  g_free(keys);
  return gdk_x11_display_error_trap_pop(display) != 0;
}

// Binds `gtk` only when no other program holds its keys.
bool take_keys(Desktop& desktop, const std::string& gtk) {
  return !keys_held_elsewhere(gtk) && keybinder_bind(gtk.c_str(), on_shortcut, &desktop);
}

// Tells the page whether the program holds the keys of its shortcut `page` again.
void emit_held(Desktop& desktop, const std::string& page, bool held) {
  JsonWriter w;
  w.begin_object().field("accelerator", page).field("held", held).end_object();
  (void)desktop.shell.emit("shell-shortcut-held", w.take());
}

void stop_retaking(Shortcuts& s) {
  if (s.retake_source != 0) g_source_remove(std::exchange(s.retake_source, 0));
}

// Takes the keys of each lost shortcut that another program has let go of.
gboolean retake_lost(gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  Shortcuts& s = shortcuts();
  for (auto it = s.lost.begin(); it != s.lost.end();) {
    if (take_keys(desktop, *it)) {
      log_info(kLogMain, "The shortcut {} is free again and works", s.page_names[*it]);
      emit_held(desktop, s.page_names[*it], true);
      it = s.lost.erase(it);
    } else {
      ++it;
    }
  }
  if (!s.lost.empty()) return G_SOURCE_CONTINUE;
  s.retake_source = 0;
  return G_SOURCE_REMOVE;
}

ServiceResult<bool> bind_shortcut(Desktop& desktop, std::string_view accelerator, bool when_free) {
  auto gtk = accelerator_to_gtk(accelerator);
  if (!gtk) return std::unexpected(gtk.error());
  return on_main<ServiceResult<bool>>(
      desktop,
      [&desktop, gtk = *gtk, page = std::string(accelerator), when_free]() -> ServiceResult<bool> {
        // Only X11 lets a program take keys for itself; Wayland sessions do not.
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr || g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") != 0)
          return std::unexpected(std::string(
              "Global shortcuts need an X11 session; this desktop session does not let programs register them."));
        Shortcuts& s = shortcuts();
        if (!s.initialised) {
          keybinder_init();
          // Keys as they lie on the keyboard: "<Shift>h" is Shift and the H key. Cooked,
          // that press reads as "H" with Shift used up, and matches no binding.
          keybinder_set_use_cooked_accelerators(FALSE);
          gdk_window_add_filter(nullptr, note_repeats, nullptr);
          s.initialised = true;
        }
        if (s.page_names.contains(gtk))
          return std::unexpected(fmt::format("The shortcut {} is already registered", page));
        if (!keyboard_has_key(gtk))
          return std::unexpected(fmt::format("The shortcut {} is not valid: this keyboard has no such key", page));
        if (!take_keys(desktop, gtk)) {
          if (!when_free) return std::unexpected(fmt::format("The shortcut {} is in use by another program", page));
          // Registered all the same: the keys are taken as soon as the other program lets
          // go of them (not while a capture runs: the page has the keys then).
          s.page_names.emplace(gtk, page);
          s.lost.insert(gtk);
          if (!s.suspended && s.retake_source == 0)
            s.retake_source = g_timeout_add(kRetakeIntervalMs, retake_lost, &desktop);
          log_info(kLogMain, "The shortcut {} is in use by another program; taken as soon as it is free", page);
          return false;
        }
        // Checked; while a capture runs the keys stay with the page until the resume.
        if (s.suspended) keybinder_unbind_all(gtk.c_str());
        s.page_names.emplace(gtk, page);
        return true;
      },
      std::unexpected(std::string("Tovalmie is closing")));
}

// Main thread. A binding that cannot be taken back on resume (another program took the
// keys meanwhile) is lost: the page hears of it, and the keys are taken back as soon as
// they are free. No tries while suspended: the page has the keys then.
void apply_suspension(Desktop& desktop, bool suspend) {
  Shortcuts& s = shortcuts();
  if (s.suspended == suspend) return;
  s.suspended = suspend;
  forget_keys_down(s);
  if (suspend) {
    stop_retaking(s);
    for (const auto& [gtk, page] : s.page_names)
      if (!s.lost.contains(gtk)) keybinder_unbind_all(gtk.c_str());
    return;
  }
  for (const auto& [gtk, page] : s.page_names) {
    const bool held = take_keys(desktop, gtk);
    if (held && s.lost.erase(gtk) > 0) {
      emit_held(desktop, page, true);
    } else if (!held && s.lost.insert(gtk).second) {
      log_warn(kLogMain, "The shortcut {} could not be taken back after the capture; taken again once it is free",
               page);
      emit_held(desktop, page, false);
    }
  }
  if (!s.lost.empty() && s.retake_source == 0) s.retake_source = g_timeout_add(kRetakeIntervalMs, retake_lost, &desktop);
}

ServiceResult<void> suspend_shortcuts(Desktop& desktop, bool suspend) {
  return on_main<ServiceResult<void>>(
      desktop,
      [&desktop, suspend]() -> ServiceResult<void> {
        apply_suspension(desktop, suspend);
        return {};
      },
      ServiceResult<void>{});
}

}  // namespace

void forget_page_shortcuts(Desktop&) {
  Shortcuts& s = shortcuts();
  if (!s.suspended)
    for (const auto& [gtk, page] : s.page_names)
      if (!s.lost.contains(gtk)) keybinder_unbind_all(gtk.c_str());
  s.page_names.clear();
  s.lost.clear();
  stop_retaking(s);
  s.suspended = false;
  forget_keys_down(s);
}

ShellServices desktop_shell_services(Desktop& desktop) {
  Desktop* d = &desktop;
  return ShellServices{
      .file_dialog = [d](const FileDialogRequest& request) { return run_file_dialog(*d, request); },
      .write_clipboard = [d](std::string_view text) -> ServiceResult<void> {
        return on_main<ServiceResult<void>>(
            *d,
            [text = std::string(text)]() -> ServiceResult<void> {
              gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                                     static_cast<gint>(text.size()));
              return {};
            },
            std::unexpected(std::string("Tovalmie is closing")));
      },
      .notification_permission = [](bool) { return notifications_ready(); },
      .notify = [d](std::string_view title, std::string_view body) { return notify_unless_focused(*d, title, body); },
      .register_shortcut = [d](std::string_view accelerator, bool when_free) {
        return bind_shortcut(*d, accelerator, when_free);
      },
      .unregister_shortcut = [d](std::string_view accelerator) { return unbind_shortcut(*d, accelerator); },
      .suspend_shortcuts = [d](bool suspend) { return suspend_shortcuts(*d, suspend); },
      .window = [d](WindowAction action) -> ServiceResult<void> {
        return on_main<ServiceResult<void>>(
            *d,
            [d, action]() -> ServiceResult<void> {
              if (d->window == nullptr) return std::unexpected(std::string("The main window is not available yet"));
              switch (action) {
                case WindowAction::Show: gtk_widget_show(GTK_WIDGET(d->window)); break;
                case WindowAction::Unminimize: gtk_window_deiconify(d->window); break;
                case WindowAction::Focus: gtk_window_present(d->window); break;
              }
              return {};
            },
            ServiceResult<void>{});
      },
      .tray_shown = [d] { return on_main<std::optional<bool>>(*d, [d] { return d->tray_host; }, std::nullopt); },
  };
}

}  // namespace tovalmie
