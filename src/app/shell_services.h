// The services of the shell around the page (dialogs, clipboard, notifications, global
// shortcuts, the window) as commands on the bridge, so the page reaches them the same
// way in the desktop window and in a browser.
//
// Commands (arguments camelCase, replies JSON):
//   "shell_app_version" {}                                       -> "0.3.4"
//   "shell_open_dialog" {directory, title?, defaultPath?, filterName?, extensions}
//                                                                -> the chosen path, or null
//   "shell_save_dialog" {title?, defaultPath?, filterName?, extensions}
//                                                                -> the chosen path, or null
//     `extensions`: null or an array of extensions without the dot (["wav", "mp3"]);
//     `filterName` names their filter ("Audio"); without it the filter lists them.
//   "shell_write_clipboard" {text}                               -> null
//   "shell_notification_permission" {request}                    -> "granted" or "denied"
//   "shell_notify" {title, body}                                 -> null
//     the desktop shows nothing while its window has the focus
//   "shell_register_shortcut" {accelerator, whenFree?}           -> true, or false
//     false: another program holds the keys and `whenFree` kept the registration; the
//     keys are the shortcut's as soon as they are free ("shell-shortcut-held" says so).
//     Without `whenFree` keys held elsewhere refuse the registration.
//   "shell_unregister_shortcut" {accelerator}                    -> null
//   "shell_suspend_shortcuts" {suspend}                          -> null
//     while the page captures a new combination, the registered shortcuts stop taking
//     their keys (true), and take them again afterwards (false)
//     `accelerator`: "CmdOrCtrl+Alt+R" style (see `accelerator_to_gtk`).
//   "shell_window" {action: "show" | "unminimize" | "focus"}     -> null
//   "shell_tray_shown" {}                                        -> true, false or null
//     whether a system tray shows the program's item (without one, closing the window
//     minimises it); null while that is not known, and where there is no tray
// Events the shells send:
//   "shell-shortcut"  {accelerator, state: "Pressed"}   a registered shortcut was pressed
//   "shell-shortcut-held" {accelerator, held}   after a capture, another program holds the
//                     keys of a registered shortcut (false); they were free again and
//                     are the shortcut's (true), also for one registered `whenFree`
//   "shell-drag-drop" {type: "enter"|"over"|"drop"|"leave", paths: [...], position: {x, y}}
//
// The test shell (`tovalmie --serve --test-shell`) adds controls for browser tests:
//   "test_shell_answer_dialog" {path?}   queues the answer of the next dialog (null: cancel)
//   "test_shell_records" {}              -> {"clipboard": [...], "notifications": [{title, body}],
//                                           "shortcuts": [registered...], "suspended": bool,
//                                           "window": [actions...]}
//   "test_shell_press_shortcut" {accelerator}   sends "shell-shortcut" when it is registered
//                                        and the shortcuts are not suspended
//   "test_shell_drop" {type, paths}      sends "shell-drag-drop"
//
// Threads: the service functions may block (a dialog waits for the user) and are called
// on the runtime's task pool, never on the main thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher.h"
#include "core/shell.h"

namespace tovalmie {

struct FileDialogRequest {
  enum class Kind { OpenFile, OpenFolder, Save } kind = Kind::OpenFile;
  std::optional<std::string> title{};
  std::optional<std::string> default_path{};
  std::optional<std::string> filter_name{};
  std::vector<std::string> extensions{};  // without the dot; empty: every file
};

enum class WindowAction { Show, Unminimize, Focus };

template <typename T>
using ServiceResult = std::expected<T, std::string>;

struct ShellServices {
  // None when the user cancelled.
  std::function<ServiceResult<std::optional<std::string>>(const FileDialogRequest&)> file_dialog;
  std::function<ServiceResult<void>(std::string_view text)> write_clipboard;
  // Whether notifications can be shown; `request` may ask the user or the system.
  std::function<bool(bool request)> notification_permission;
  std::function<ServiceResult<void>(std::string_view title, std::string_view body)> notify;
  // True when the keys are the shortcut's now; false when another program holds them and
  // `when_free` kept the registration (see "shell_register_shortcut").
  std::function<ServiceResult<bool>(std::string_view accelerator, bool when_free)> register_shortcut;
  std::function<ServiceResult<void>(std::string_view accelerator)> unregister_shortcut;
  // Registrations made while suspended are checked, then held back until the resume.
  std::function<ServiceResult<void>(bool suspend)> suspend_shortcuts;
  std::function<ServiceResult<void>(WindowAction action)> window;
  std::function<std::optional<bool>()> tray_shown;
};

// The services of a shell that has none (a browser without the test shell): dialogs,
// clipboard and shortcuts fail with a sentence, notifications are denied, window actions
// do nothing, and no tray is known.
ShellServices absent_shell_services();

// The scriptable stand-in of `--test-shell`, and its controls' bodies. Emits through
// `shell`.
struct TestShell;
std::shared_ptr<TestShell> make_test_shell(Shell shell);
ShellServices test_shell_services(const std::shared_ptr<TestShell>& test_shell);
std::expected<void, std::string> register_test_shell_commands(Dispatcher& dispatcher,
                                                              const std::shared_ptr<TestShell>& test_shell);

std::expected<void, std::string> register_shell_service_commands(Dispatcher& dispatcher, ShellServices services);

// "CmdOrCtrl+Alt+R" -> "<Control><Alt>r". Tokens (any case): CmdOrCtrl, CommandOrControl,
// Ctrl, Control -> <Control>; Alt, Option -> <Alt>; Shift -> <Shift>; Super, Cmd, Command,
// Meta -> <Super>; then exactly one key: a letter or digit, F1-F24, or a named key
// (Space, Enter, Tab, Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown,
// Up, Down, Left, Right, Plus, Minus). At least one modifier. The error is a sentence.
std::expected<std::string, std::string> accelerator_to_gtk(std::string_view accelerator);

}  // namespace tovalmie
