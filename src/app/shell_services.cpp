/*
 * Binds the page's shell commands to a table of service functions, supplies two such tables, and
 * parses shortcut text. A command body checks its arguments, calls one service and turns the
 * result into JSON text or an error sentence, so the bodies stay the same whichever table is
 * registered. One table answers for a shell without these services; the other records calls in a
 * TestShell. That object is shared with the test controls, which queue dialog answers, read the
 * records and send events, so both must be built from the same pointer. The test table runs each
 * accelerator through the parser at the end before it accepts it.
 */
#include "app/shell_services.h"

#include <array>
#include <cctype>
#include <deque>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/commands/area.h"
#include "util/json.h"
#include "util/version.h"

namespace tovalmie {
namespace {

// Changes ASCII letters alone, whatever the locale, so the bytes of a UTF-8 character pass through
// unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A service without a value still owes the page a JSON reply: success becomes the text null, and
// the service's sentence becomes the command's error.
CommandReply null_or_error(const ServiceResult<void>& result) {
  if (!result) return std::unexpected(result.error());
  return std::string("null");
}

// Keeps three outcomes apart: a failure is an error, a cancelled dialog is null, and a chosen path
// is a JSON string. Of the two stars below, the first opens the expected and the second the
// optional, so both checks must come before them.
CommandReply path_or_null(const ServiceResult<std::optional<std::string>>& result) {
  if (!result) return std::unexpected(result.error());
  if (!*result) return std::string("null");
  return JsonWriter().value(**result).take();
}

// `extensions`: null or an array of strings; anything else is the page's fault.
std::expected<std::vector<std::string>, std::string> read_extensions(std::string_view command,
                                                                     const nlohmann::json& value) {
  std::vector<std::string> extensions;
  if (value.is_null()) return extensions;
  const auto bad = [&] {
    return std::unexpected(invalid_args_text(command, "extensions", "expected null or an array of strings"));
  };
  if (!value.is_array()) return bad();
  for (const auto& item : value) {
    // One item of another type refuses the whole array; the strings collected so far are dropped
    // with it.
    if (!item.is_string()) return bad();
    extensions.push_back(item.get<std::string>());
  }
  return extensions;
}

// Matches the exact lower-case words. window_action_name is the reverse mapping, so a new action
// needs a line in both.
std::expected<WindowAction, std::string> read_window_action(std::string_view action) {
  if (action == "show") return WindowAction::Show;
  if (action == "unminimize") return WindowAction::Unminimize;
  if (action == "focus") return WindowAction::Focus;
  return std::unexpected(fmt::format("Unknown window action {}", action));
}

std::string_view window_action_name(WindowAction action) {
  switch (action) {
    case WindowAction::Show: return "show";
    case WindowAction::Unminimize: return "unminimize";
    case WindowAction::Focus: return "focus";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "";
}

}  // namespace

std::expected<void, std::string> register_shell_service_commands(Dispatcher& dispatcher, ShellServices services) {
  // The bodies below share this one table through their captured pointers, so it lives until the
  // last of them is gone. It is const because bodies may run at the same time on the task pool,
  // and none may replace a function another is calling.
  auto s = std::make_shared<const ShellServices>(std::move(services));
  using K = ArgKind;
  // Rows whose body calls a service are task rows, because the call may block, a dialog for as
  // long as the user takes. The version only reads a constant and can be a main row.
  const std::pair<CommandSpec, CommandBody> bodies[] = {
      {main_row("shell_app_version"), [](const CommandArgs&) -> CommandReply { return JsonWriter().value(kAppVersion).take(); }},
      {task_row("shell_open_dialog", {{"directory", K::Boolean}, {"title", K::OptionalText}, {"defaultPath", K::OptionalText}, {"filterName", K::OptionalText}, {"extensions", K::AnyJson}}),
       [s](const CommandArgs& args) -> CommandReply {
         // Checked before the service is called, so a malformed list is reported without a dialog
         // appearing first.
         auto extensions = read_extensions("shell_open_dialog", args.json("extensions"));
         if (!extensions) return std::unexpected(extensions.error());
         return path_or_null(s->file_dialog(FileDialogRequest{
             .kind = args.boolean("directory") ? FileDialogRequest::Kind::OpenFolder : FileDialogRequest::Kind::OpenFile,
             .title = args.optional_text("title"),
             .default_path = args.optional_text("defaultPath"),
             .filter_name = args.optional_text("filterName"),
             .extensions = std::move(*extensions)}));
       }},
      {task_row("shell_save_dialog", {{"title", K::OptionalText}, {"defaultPath", K::OptionalText}, {"filterName", K::OptionalText}, {"extensions", K::AnyJson}}),
       [s](const CommandArgs& args) -> CommandReply {
         auto extensions = read_extensions("shell_save_dialog", args.json("extensions"));
         if (!extensions) return std::unexpected(extensions.error());
         return path_or_null(s->file_dialog(FileDialogRequest{.kind = FileDialogRequest::Kind::Save,
                                                              .title = args.optional_text("title"),
                                                              .default_path = args.optional_text("defaultPath"),
                                                              .filter_name = args.optional_text("filterName"),
                                                              .extensions = std::move(*extensions)}));
       }},
      {task_row("shell_write_clipboard", {{"text", K::Text}}),
       [s](const CommandArgs& args) -> CommandReply { return null_or_error(s->write_clipboard(args.text("text"))); }},
      {task_row("shell_notification_permission", {{"request", K::Boolean}}),
       [s](const CommandArgs& args) -> CommandReply {
         return JsonWriter().value(s->notification_permission(args.boolean("request")) ? "granted" : "denied").take();
       }},
      {task_row("shell_notify", {{"title", K::Text}, {"body", K::Text}}),
       [s](const CommandArgs& args) -> CommandReply {
         return null_or_error(s->notify(args.text("title"), args.text("body")));
       }},
      {task_row("shell_register_shortcut", {{"accelerator", K::Text}, {"whenFree", K::OptionalBoolean}}),
       [s](const CommandArgs& args) -> CommandReply {
         // A missing `whenFree` counts as false. The reply then has three forms: true, false for a
         // registration that waits for its keys, and an error for one that was refused; false must
         // not be treated as a failure.
         auto taken = s->register_shortcut(args.text("accelerator"), args.optional_boolean("whenFree").value_or(false));
         if (!taken) return std::unexpected(taken.error());
         return JsonWriter().value(*taken).take();
       }},
      {task_row("shell_unregister_shortcut", {{"accelerator", K::Text}}),
       [s](const CommandArgs& args) -> CommandReply {
         return null_or_error(s->unregister_shortcut(args.text("accelerator")));
       }},
      {task_row("shell_suspend_shortcuts", {{"suspend", K::Boolean}}),
       [s](const CommandArgs& args) -> CommandReply {
         return null_or_error(s->suspend_shortcuts(args.boolean("suspend")));
       }},
      {task_row("shell_window", {{"action", K::Text}}),
       [s](const CommandArgs& args) -> CommandReply {
         auto action = read_window_action(args.text("action"));
         if (!action) return std::unexpected(action.error());
         return null_or_error(s->window(*action));
       }},
      {task_row("shell_tray_shown"),
       [s](const CommandArgs&) -> CommandReply {
         // An unknown tray state must reach the page as null, not false: false says that there is
         // no tray showing the item.
         const std::optional<bool> shown = s->tray_shown();
         return shown ? JsonWriter().value(*shown).take() : std::string("null");
       }},
  };
  // Stops at the first row that cannot be registered and hands its error on; nothing here takes
  // back the rows registered before it.
  for (const auto& [row, body] : bodies)
    if (auto registered = register_command(dispatcher, row, body); !registered) return registered;
  return {};
}

// Unregistering and suspending succeed although no shortcut can be registered here, so a page that
// tidies up after itself gets null instead of an error.
ShellServices absent_shell_services() {
  return ShellServices{
      .file_dialog = [](const FileDialogRequest&) -> ServiceResult<std::optional<std::string>> {
        return std::unexpected(std::string("File dialogs are only available in the Tovalmie window"));
      },
      .write_clipboard = [](std::string_view) -> ServiceResult<void> {
        return std::unexpected(std::string("The clipboard is only available in the Tovalmie window"));
      },
      .notification_permission = [](bool) { return false; },
      .notify = [](std::string_view, std::string_view) -> ServiceResult<void> {
        return std::unexpected(std::string("Notifications are only available in the Tovalmie window"));
      },
      .register_shortcut = [](std::string_view, bool) -> ServiceResult<bool> {
        return std::unexpected(std::string("Global shortcuts are only available in the Tovalmie window."));
      },
      .unregister_shortcut = [](std::string_view) -> ServiceResult<void> { return {}; },
      .suspend_shortcuts = [](bool) -> ServiceResult<void> { return {}; },
      .window = [](WindowAction) -> ServiceResult<void> { return {}; },
      .tray_shown = [] { return std::optional<bool>{}; },
  };
}

// ---- the test shell

struct TestShell {
  // Used for emitting after the mutex is released; the mutex guards the fields below it.
  Shell shell;
  std::mutex mutex;
  // Answers are used up from the front, one per dialog. An entry without a value is a queued
  // cancel, which differs from an empty queue only in that it is consumed.
  std::deque<std::optional<std::string>> dialog_answers;
  std::vector<std::string> clipboard;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::string> shortcuts;
  // Only a press looks at this flag; shortcuts can still be registered and unregistered while it
  // is set.
  bool suspended = false;
  std::vector<std::string> window_actions;
};

std::shared_ptr<TestShell> make_test_shell(Shell shell) {
  auto test_shell = std::make_shared<TestShell>();
  test_shell->shell = std::move(shell);
  return test_shell;
}

// Each function that needs the state copies the shared pointer, although it arrives by reference,
// so the returned table keeps the state alive after the caller's pointer is gone.
ShellServices test_shell_services(const std::shared_ptr<TestShell>& t) {
  return ShellServices{
      .file_dialog = [t](const FileDialogRequest&) -> ServiceResult<std::optional<std::string>> {
        // Open, folder and save dialogs draw on the same queue, as the request is not looked at.
        // With "/a.wav" and then null queued, the first dialog gives "/a.wav", and the second and
        // any later one give null.
        std::lock_guard lock(t->mutex);
        if (t->dialog_answers.empty()) return std::optional<std::string>{};  // as if cancelled
        auto answer = std::move(t->dialog_answers.front());
        t->dialog_answers.pop_front();
        return answer;
      },
      .write_clipboard = [t](std::string_view text) -> ServiceResult<void> {
        std::lock_guard lock(t->mutex);
        t->clipboard.emplace_back(text);
        return {};
      },
      .notification_permission = [](bool) { return true; },
      .notify = [t](std::string_view title, std::string_view body) -> ServiceResult<void> {
        std::lock_guard lock(t->mutex);
        t->notifications.emplace_back(title, body);
        return {};
      },
      .register_shortcut = [t](std::string_view accelerator, bool) -> ServiceResult<bool> {
        // The text must parse as an accelerator, but the GTK form is discarded and the text is
        // stored as the page wrote it. Unregistering and pressing compare that text exactly, so
        // they must use the same spelling, including case.
        auto parsed = accelerator_to_gtk(accelerator);
        if (!parsed) return std::unexpected(parsed.error());
        std::lock_guard lock(t->mutex);
        if (std::ranges::find(t->shortcuts, accelerator) != t->shortcuts.end())
          return std::unexpected(fmt::format("The shortcut {} is already registered", accelerator));
        t->shortcuts.emplace_back(accelerator);
        // No other program competes for keys here, so `whenFree` is ignored and the reply false
        // does not occur.
        return true;
      },
      .unregister_shortcut = [t](std::string_view accelerator) -> ServiceResult<void> {
        std::lock_guard lock(t->mutex);
        // Removing a shortcut that is not registered is no error.
        std::erase(t->shortcuts, std::string(accelerator));
        return {};
      },
      .suspend_shortcuts = [t](bool suspend) -> ServiceResult<void> {
        std::lock_guard lock(t->mutex);
        t->suspended = suspend;
        return {};
      },
      .window = [t](WindowAction action) -> ServiceResult<void> {
        std::lock_guard lock(t->mutex);
        t->window_actions.emplace_back(window_action_name(action));
        return {};
      },
      .tray_shown = [] { return std::optional<bool>{}; },
  };
}

std::expected<void, std::string> register_test_shell_commands(Dispatcher& dispatcher,
                                                              const std::shared_ptr<TestShell>& t) {
  using K = ArgKind;
  const std::pair<CommandSpec, CommandBody> bodies[] = {
      {main_row("test_shell_answer_dialog", {{"path", K::OptionalText}}),
       [t](const CommandArgs& args) -> CommandReply {
         std::lock_guard lock(t->mutex);
         // A null or missing path is queued too, as a cancel; it is not skipped.
         t->dialog_answers.push_back(args.optional_text("path"));
         return std::string("null");
       }},
      {main_row("test_shell_records"),
       [t](const CommandArgs&) -> CommandReply {
         // Held for the whole reply, so all the lists show the same moment even while services add
         // to them on other threads.
         std::lock_guard lock(t->mutex);
         JsonWriter w;
         w.begin_object().key("clipboard").begin_array();
         for (const auto& text : t->clipboard) w.value(text);
         w.end_array().key("notifications").begin_array();
         for (const auto& [title, body] : t->notifications)
           w.begin_object().field("title", title).field("body", body).end_object();
         w.end_array().key("shortcuts").begin_array();
         for (const auto& accelerator : t->shortcuts) w.value(accelerator);
         w.end_array().field("suspended", t->suspended).key("window").begin_array();
         for (const auto& action : t->window_actions) w.value(action);
         return w.end_array().end_object().take();
       }},
      {main_row("test_shell_press_shortcut", {{"accelerator", K::Text}}),
       [t](const CommandArgs& args) -> CommandReply {
         const std::string& accelerator = args.text("accelerator");
         {
           // This block ends before the event is sent. The mutex is not recursive, so anything the
           // event sets off that calls a test service on this thread would otherwise lock it
           // twice.
           std::lock_guard lock(t->mutex);
           if (std::ranges::find(t->shortcuts, accelerator) == t->shortcuts.end())
             return std::unexpected(fmt::format("The shortcut {} is not registered", accelerator));
           if (t->suspended) return std::unexpected(std::string("The shortcuts are suspended while one is captured"));
         }
         JsonWriter w;
         w.begin_object().field("accelerator", accelerator).field("state", "Pressed").end_object();
         (void)t->shell.emit("shell-shortcut", w.take());
         return std::string("null");
       }},
      {main_row("test_shell_drop", {{"type", K::Text}, {"paths", K::AnyJson}}),
       [t](const CommandArgs& args) -> CommandReply {
         const std::string& type = args.text("type");
         if (type != "enter" && type != "over" && type != "drop" && type != "leave")
           return std::unexpected(fmt::format("Unknown drop event {}", type));
         auto paths = read_extensions("test_shell_drop", args.json("paths"));
         // The reader is borrowed from the dialogs and its error speaks of `extensions`, so the
         // message is written anew for `paths`. Null passes as an empty list.
         if (!paths) return std::unexpected(invalid_args_text("test_shell_drop", "paths", "expected an array of strings"));
         JsonWriter w;
         w.begin_object().field("type", type).key("paths").begin_array();
         for (const auto& path : *paths) w.value(path);
         w.end_array().key("position").begin_object().field("x", 0).field("y", 0).end_object().end_object();
         (void)t->shell.emit("shell-drag-drop", w.take());
         return std::string("null");
       }},
  };
  for (const auto& [row, body] : bodies)
    if (auto registered = register_command(dispatcher, row, body); !registered) return registered;
  return {};
}

// ---- accelerators

std::expected<std::string, std::string> accelerator_to_gtk(std::string_view accelerator) {
  // Quotes the whole accelerator, not just the part that failed, so the sentence makes sense to a
  // user by itself.
  const auto invalid = [&](std::string_view why) {
    return std::unexpected(fmt::format("The shortcut \"{}\" is not valid: {}", accelerator, why));
  };
  // Flags rather than a list: modifiers may come in any order, and naming one twice, as in
  // "Ctrl+Control+A", has no further effect.
  bool control = false, alt = false, shift = false, super = false;
  std::optional<std::string> key;
  std::string_view rest = accelerator;
  // Takes one token per turn from the front of `rest`. "Ctrl+Alt+R" sets `control`, then `alt`,
  // then makes "r" the key, and the turn without a further "+" ends the loop.
  while (true) {
    const auto plus = rest.find('+');
    // "Ctrl++" names the plus key: an empty token after a "+" is the key "+".
    std::string_view token = rest.substr(0, plus);
    // True only when the "+" found is all that is left. In "Ctrl++" the second turn sees "+",
    // which is the key. "Ctrl+" leaves nothing and "Ctrl++A" leaves "+A"; both are refused for an
    // empty part.
    const bool plus_key = token.empty() && plus != std::string_view::npos && plus + 1 == rest.size();
    if (plus_key) token = "plus";
    if (token.empty()) return invalid("it has an empty part");
    const std::string word = lower(token);
    if (word == "cmdorctrl" || word == "commandorcontrol" || word == "ctrl" || word == "control") {
      control = true;
    } else if (word == "alt" || word == "option") {
      alt = true;
    } else if (word == "shift") {
      shift = true;
    } else if (word == "super" || word == "cmd" || word == "command" || word == "meta") {
      super = true;
    } else {
      // Comes before the token is recognised, so a second token that is not a modifier gets this
      // error even when it names no key at all.
      if (key) return invalid("it names two keys");
      static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kNamed = {{
          {"space", "space"}, {"enter", "Return"}, {"return", "Return"}, {"tab", "Tab"}, {"escape", "Escape"},
          {"backspace", "BackSpace"}, {"delete", "Delete"}, {"insert", "Insert"}, {"home", "Home"}, {"end", "End"},
          {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}, {"up", "Up"}, {"down", "Down"}, {"left", "Left"},
          {"right", "Right"}, {"plus", "plus"},
      }};
      if (word.size() == 1 && ((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= '0' && word[0] <= '9'))) {
        // Stored in lower case, so "R" and "r" give the same result, and Shift has to be named as
        // a modifier.
        key = word;
      } else if (word == "minus" || word == "-") {
        key = "minus";
      } else if (word.size() >= 2 && word[0] == 'f' && word.find_first_not_of("0123456789", 1) == std::string::npos &&
                 word.size() <= 3 && std::stoi(word.substr(1)) >= 1 && std::stoi(word.substr(1)) <= 24) {
        // The condition checks digits and length before it converts, so std::stoi gets one or two
        // digits and cannot throw. "f12" becomes "F12"; "f25" is out of range, falls through to
        // the named keys and is refused as no key.
        key = "F" + word.substr(1);
      } else {
        for (const auto& [name, keysym] : kNamed)
          if (word == name) key = std::string(keysym);
        if (!key) return invalid(fmt::format("\"{}\" is not a key", token));
      }
    }
    // The plus key has to end the loop here: cutting off its "+" would leave an empty rest, which
    // the next turn would refuse as an empty part.
    if (plus == std::string_view::npos || plus_key) break;
    rest = rest.substr(plus + 1);
  }
  if (!key) return invalid("it has no key");
  // A function key may stand alone; any other key needs a modifier.
  const bool function_key = key->size() >= 2 && (*key)[0] == 'F' && std::isdigit(static_cast<unsigned char>((*key)[1]));
  if (!control && !alt && !shift && !super && !function_key) return invalid("it needs at least one modifier");
  // The modifiers are written in a fixed order, so "Shift+Ctrl+A" and "Ctrl+Shift+A" both give
  // "<Control><Shift>a".
  std::string out;
  if (control) out += "<Control>";
  if (alt) out += "<Alt>";
  if (shift) out += "<Shift>";
  if (super) out += "<Super>";
  return out + *key;
}

}  // namespace tovalmie
