// The shell-service commands over the dispatcher, with the test shell and without one.
#include "app/shell_services.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "util/json.h"

namespace tovalmie {
namespace {

using nlohmann::json;

// Checks how shortcut text becomes a GTK accelerator, and how the shell commands behave when
// called by name through the dispatcher. The fixture's call() sends a command, waits for its reply
// and folds success, error and unknown name into one JSON shape. Events the shell emits land in a
// list guarded by a mutex, which must be free while a command runs because the callbacks lock it.
// The services behind the commands are either the test shell, which replays queued answers and
// records requests, or the absent ones with single callbacks replaced.
TEST(AcceleratorTest, ReadsThePagesShortcutsForTheDesktop) {
  struct Case {
    const char* accelerator;
    const char* gtk;  // empty: refused
  };
  // Modifiers keep the order in which they were written, and names are matched without regard to
  // case, as "ctrl+f12" shows. A plus sign is both separator and key: "Ctrl++" is Control with
  // plus, "Ctrl+" has no key, and "Ctrl++A" has one too many.
  const Case cases[] = {
      {"CmdOrCtrl+Alt+R", "<Control><Alt>r"},
      {"CmdOrCtrl+Alt+Shift+H", "<Control><Alt><Shift>h"},
      {"Shift+Super+7", "<Shift><Super>7"},
      {"ctrl+f12", "<Control>F12"},
      {"Alt+Space", "<Alt>space"},
      {"Ctrl++", "<Control>plus"},
      {"Ctrl+PageDown", "<Control>Page_Down"},
      {"F5", "F5"},           // a function key may stand alone
      {"R", ""},              // no modifier
      {"Space", ""},
      {"Ctrl+Alt", ""},       // no key
      {"Ctrl+A+B", ""},       // two keys
      {"Ctrl+F25", ""},
      {"Ctrl+Ä", ""},
      {"Ctrl++A", ""},
      {"", ""},
      {"Ctrl+", ""},
  };
  for (const Case& c : cases) {
    auto gtk = accelerator_to_gtk(c.accelerator);
    if (*c.gtk == '\0') {
      // The message is built only when the check fails, that is when a value is present, so
      // reading *gtk there is valid. The success branch reads error() on the same ground.
      ASSERT_FALSE(gtk) << c.accelerator << " -> " << *gtk;
      EXPECT_TRUE(gtk.error().starts_with("The shortcut \"")) << gtk.error();
    } else {
      ASSERT_TRUE(gtk) << c.accelerator << ": " << gtk.error();
      EXPECT_EQ(*gtk, c.gtk) << c.accelerator;
    }
  }
}

struct ShellServicesTest : ::testing::Test {
  Runtime runtime = make_runtime();
  // Built from the runtime, so it has to be declared after it.
  Dispatcher dispatcher = make_dispatcher(runtime);
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;

  // The callback captures `this` and uses the mutex and the event list, both declared above and so
  // already constructed.
  Shell shell = [this] {
    Shell s;
    s.emit = [this](std::string_view name, std::string_view payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      // Stores copies, as the string views need not outlive the call.
      events.emplace_back(name, payload);
      return {};
    };
    // Runs the task at once on the calling thread, since the test has no main loop that would pick
    // it up.
    s.run_on_main = [](std::function<void()> task) { task(); };
    return s;
  }();

  // Ends the runtime while the dispatcher, mutex and event list still exist, so that no late task
  // touches destroyed members.
  void TearDown() override { EXPECT_TRUE(shutdown_runtime(runtime, std::chrono::seconds(10))); }

  // The answer as the page gets it: {"ok": value} or {"err": text}.
  json call(const std::string& name, json args) {
    // Shared because a promise cannot be copied: the reply callback keeps it alive until it is
    // answered, even after this function has returned.
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto future = answer->get_future();
    const bool handled = invoke_handler(dispatcher, CommandMessage{name, std::move(args), [answer](CommandReply reply) {
                                                                     answer->set_value(std::move(reply));
                                                                   }});
    // Returns before the future is read, so an unknown command does not leave the test waiting for
    // a reply.
    if (!handled) return json{{"err", "not found"}};
    auto reply = future.get();
    if (!reply) return json{{"err", reply.error()}};
    // The reply is JSON text, so a command without a result shows up as null and a string arrives
    // without its quotes.
    return json{{"ok", *parse_json_value(*reply)}};
  }
};

TEST_F(ShellServicesTest, TheTestShellAnswersDialogsAndRecordsWhatThePageDid) {
  auto test_shell = make_test_shell(shell);
  // Both sets of commands are given the same test shell. That is how an answer queued by a test
  // command reaches the dialog, and how the page's calls show up in the records.
  ASSERT_TRUE(register_shell_service_commands(dispatcher, test_shell_services(test_shell)));
  ASSERT_TRUE(register_test_shell_commands(dispatcher, test_shell));

  EXPECT_EQ(call("shell_app_version", json::object()), (json{{"ok", "0.3.4"}}));

  // Queued answers come back in order; an empty queue reads as a cancelled dialog.
  EXPECT_EQ(call("test_shell_answer_dialog", {{"path", "/tmp/a.wav"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("test_shell_answer_dialog", {{"path", nullptr}}), (json{{"ok", nullptr}}));
  const json open = {{"directory", false}, {"extensions", {"wav", "mp3"}}};
  // Open and save dialogs draw on one queue. It holds the path and then null: this call takes the
  // path, the save dialog takes the null, and the next open finds the queue empty.
  EXPECT_EQ(call("shell_open_dialog", open), (json{{"ok", "/tmp/a.wav"}}));
  EXPECT_EQ(call("shell_save_dialog", {{"extensions", nullptr}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("shell_open_dialog", open), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("shell_open_dialog", {{"directory", false}, {"extensions", "wav"}}),
            (json{{"err", "invalid args `extensions` for command `shell_open_dialog`: expected null or an array of strings"}}));

  EXPECT_EQ(call("shell_write_clipboard", {{"text", "line <b>one</b>"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("shell_notification_permission", {{"request", false}}), (json{{"ok", "granted"}}));
  EXPECT_EQ(call("shell_notify", {{"title", "Transcript ready"}, {"body", "Weekly sync"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("shell_window", {{"action", "unminimize"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("shell_window", {{"action", "maximize"}}), (json{{"err", "Unknown window action maximize"}}));

  // A shortcut fires only while registered, and only once per accelerator.
  EXPECT_EQ(call("shell_register_shortcut", {{"accelerator", "CmdOrCtrl+Alt+R"}}), (json{{"ok", true}}));
  // A second registration of a held accelerator is an error, with whenFree set as well.
  EXPECT_TRUE(call("shell_register_shortcut", {{"accelerator", "CmdOrCtrl+Alt+R"}, {"whenFree", true}}).contains("err"));
  EXPECT_TRUE(call("shell_register_shortcut", {{"accelerator", "R"}}).contains("err"));
  EXPECT_EQ(call("test_shell_press_shortcut", {{"accelerator", "CmdOrCtrl+Alt+R"}}), (json{{"ok", nullptr}}));
  // While the page captures a new combination, the keys go to the page instead.
  EXPECT_EQ(call("shell_suspend_shortcuts", {{"suspend", true}}), (json{{"ok", nullptr}}));
  // Refused while suspended, and it must emit nothing. Of the three presses here only the first
  // counts towards the two events checked at the end.
  EXPECT_TRUE(call("test_shell_press_shortcut", {{"accelerator", "CmdOrCtrl+Alt+R"}}).contains("err"));
  EXPECT_EQ(call("shell_suspend_shortcuts", {{"suspend", false}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("shell_unregister_shortcut", {{"accelerator", "CmdOrCtrl+Alt+R"}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(call("test_shell_press_shortcut", {{"accelerator", "CmdOrCtrl+Alt+R"}}).contains("err"));
  EXPECT_EQ(call("test_shell_drop", {{"type", "drop"}, {"paths", {"/tmp/a b.wav"}}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(call("test_shell_drop", {{"type", "bounce"}, {"paths", json::array()}}).contains("err"));

  // The refused "maximize" is absent, the shortcut is gone after being unregistered, and
  // suspension is off again.
  EXPECT_EQ(call("test_shell_records", json::object()),
            (json{{"ok",
                   {{"clipboard", {"line <b>one</b>"}},
                    {"notifications", {{{"title", "Transcript ready"}, {"body", "Weekly sync"}}}},
                    {"shortcuts", json::array()},
                    {"suspended", false},
                    {"window", {"unminimize"}}}}}));
  // Taken only after the last call(). A command that emits an event while this lock is held would
  // wait for it, and call() would wait for the command.
  std::lock_guard lock(mutex);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "shell-shortcut");
  EXPECT_EQ(json::parse(events[0].second), (json{{"accelerator", "CmdOrCtrl+Alt+R"}, {"state", "Pressed"}}));
  EXPECT_EQ(events[1].first, "shell-drag-drop");
  EXPECT_EQ(json::parse(events[1].second),
            (json{{"type", "drop"}, {"paths", {"/tmp/a b.wav"}}, {"position", {{"x", 0}, {"y", 0}}}}));
}

// What each dialog command asks of the shell: the page names the filter ("Audio") or
// leaves it to the shell, which then lists the extensions.
TEST_F(ShellServicesTest, TheDialogCommandsHandTheFilterNameToTheShell) {
  std::vector<FileDialogRequest> asked;
  ShellServices services = absent_shell_services();
  // Captures local variables by reference, so no dialog command may run once the test body has
  // returned. Returning no path stands for a cancelled dialog, hence the null replies below.
  services.file_dialog = [&](const FileDialogRequest& request) -> ServiceResult<std::optional<std::string>> {
    std::lock_guard lock(mutex);
    asked.push_back(request);
    return std::nullopt;
  };
  ASSERT_TRUE(register_shell_service_commands(dispatcher, std::move(services)));
  struct Case {
    const char* command;
    json args;
    std::optional<std::string> filter_name;
  };
  const Case cases[] = {
      {"shell_open_dialog", {{"directory", false}, {"filterName", "Audio"}, {"extensions", {"wav", "mp3"}}}, "Audio"},
      {"shell_open_dialog", {{"directory", false}, {"extensions", {"wav"}}}, std::nullopt},
      {"shell_save_dialog", {{"filterName", "DOCX"}, {"extensions", {"docx"}}}, "DOCX"},
      {"shell_save_dialog", {{"extensions", nullptr}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, c.args), (json{{"ok", nullptr}})) << c.args;
    // Released at the end of each round, before the next call() needs it inside the dialog
    // callback.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(asked.empty()) << c.args;
    EXPECT_EQ(asked.back().filter_name, c.filter_name) << c.args;
  }
  EXPECT_EQ(call("shell_open_dialog", {{"directory", false}, {"filterName", 3}, {"extensions", nullptr}}).contains("err"), true);
}

TEST_F(ShellServicesTest, WithoutAShellTheServicesSaySoAndTheControlsAreAbsent) {
  ASSERT_TRUE(register_shell_service_commands(dispatcher, absent_shell_services()));
  EXPECT_EQ(call("shell_open_dialog", {{"directory", true}, {"extensions", nullptr}}),
            (json{{"err", "File dialogs are only available in the Tovalmie window"}}));
  EXPECT_EQ(call("shell_notification_permission", {{"request", true}}), (json{{"ok", "denied"}}));
  // Ctrl+R has a modifier and a key, so the error comes from the absent shell and not from the
  // shortcut's form.
  EXPECT_TRUE(call("shell_register_shortcut", {{"accelerator", "Ctrl+R"}}).contains("err"));
  EXPECT_EQ(call("shell_tray_shown", json::object()), (json{{"ok", nullptr}}));
  // The test commands were not registered here, so the dispatcher does not know the name.
  EXPECT_EQ(call("test_shell_records", json::object()), (json{{"err", "not found"}}));
}

// Whether a system tray shows the item, as the shell knows it: yes, no, or not known.
TEST_F(ShellServicesTest, TheTrayAnswerIsTheShells) {
  std::optional<bool> shown;
  ShellServices services = absent_shell_services();
  services.tray_shown = [&] {
    std::lock_guard lock(mutex);
    return shown;
  };
  ASSERT_TRUE(register_shell_service_commands(dispatcher, std::move(services)));
  for (const auto& [answer, reply] : {std::pair{std::optional<bool>{true}, json(true)},
                                      std::pair{std::optional<bool>{false}, json(false)},
                                      std::pair{std::optional<bool>{}, json(nullptr)}}) {
    {
      // The inner block frees the mutex before call(), because the tray callback locks it to read
      // `shown`.
      std::lock_guard lock(mutex);
      shown = answer;
    }
    EXPECT_EQ(call("shell_tray_shown", json::object()), (json{{"ok", reply}})) << reply;
  }
}

}  // namespace
}  // namespace tovalmie
