// The tray as a desktop's tray host meets it, with a StatusNotifierWatcher of the test's
// own on the session bus: the item the program serves (tooltip, icon, menu over
// dbusmenu), a left click (Activate) that brings the hidden window back, the menu's
// items, and what closing the window does with and without a tray host, and what the
// page says of it.
#include "shell/bus_services.h"
#include "shell/desktop_fixture.h"

namespace tovalmie {
namespace {

constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";

struct MenuEntry {
  int id = 0;
  std::string label;  // empty for a separator
  bool enabled = true;
};

// The tray menu as a host reads it (GetLayout of the root, one level).
std::vector<MenuEntry> read_menu(testing::BusServices& bus, const testing::BusServices::Item& item) {
  std::vector<MenuEntry> entries;
  const testing::BusServices::Item menu{item.service, "/MenuBar"};
  GVariant* reply = bus.call(menu, kMenu, "GetLayout", g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)),
                             nullptr);
  if (reply == nullptr) return entries;
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled != 0;
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// A host's click on a menu item.
void click_menu(testing::BusServices& bus, const testing::BusServices::Item& item, const std::string& label) {
  for (const MenuEntry& entry : read_menu(bus, item)) {
    if (entry.label != label) continue;
    std::string error;
    GVariant* reply = bus.call({item.service, "/MenuBar"}, kMenu, "Event",
                               g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), &error);
    ASSERT_NE(reply, nullptr) << error;
    g_variant_unref(reply);
    return;
  }
  ADD_FAILURE() << "no menu item " << label;
}

std::string tooltip(testing::BusServices& bus, const testing::BusServices::Item& item) {
  GVariant* value = bus.property(item, kItem, "ToolTip");
  if (value == nullptr) return "(none)";
  const gchar* title = nullptr;
  g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  std::string text = title;
  g_variant_unref(value);
  return text;
}

// The icon's size and the colour of its drawn pixels ("44x44 rgb(190,190,190)").
std::string icon(testing::BusServices& bus, const testing::BusServices::Item& item) {
  GVariant* value = bus.property(item, kItem, "IconPixmap");
  if (value == nullptr || g_variant_n_children(value) == 0) return "(none)";
  gint width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(value, 0, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  std::string colour = "no drawing";
  for (gsize at = 0; at + 4 <= size; at += 4) {
    if (argb[at] == 255) {
      colour = "rgb(" + std::to_string(argb[at + 1]) + "," + std::to_string(argb[at + 2]) + "," +
               std::to_string(argb[at + 3]) + ")";
      break;
    }
  }
  g_variant_unref(bytes);
  g_variant_unref(value);
  return std::to_string(width) + "x" + std::to_string(height) + " " + colour;
}

// With a tray host: the item is registered with the watcher and carries the idle
// appearance; closing hides the window and Activate (a left click) shows it again; the
// menu's items reach the page, follow a recording, open as a pop-up where the host asks
// for one, and "Quit" ends the program.
TEST_F(DesktopTest, TheTrayItemBringsTheWindowBackAndItsMenuWorks) {
  testing::BusServices bus(session().bus);
  ASSERT_TRUE(bus.connected());
  ASSERT_TRUE(bus.serve_watcher(true));
  auto sound = testing::SoundServer::start();
  ASSERT_TRUE(sound) << sound.error();
  const fs::path page = write_real_page("probe.js", std::string(kProbe) + R"(
const { listen } = await import("/assets/bridge.js");
listen("new-meeting-requested", () => say("event new-meeting-requested"));
watch(() => `recording ${ui.recording}`);
)");
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording false", 60s)) << program.output();
  ASSERT_TRUE(testing::BusServices::wait_until([&] { return bus.item().has_value(); }, 20s)) << program.output();
  const auto item = *bus.item();
  ASSERT_TRUE(wait_for_output(program, "A system tray shows Tovalmie")) << program.output();

  EXPECT_EQ(tooltip(bus, item), "Tovalmie — Meeting recorder");
  EXPECT_EQ(icon(bus, item), "44x44 rgb(190,190,190)");
  GVariant* menu_path = bus.property(item, kItem, "Menu");
  ASSERT_NE(menu_path, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu_path, nullptr), "/MenuBar");
  g_variant_unref(menu_path);
  std::vector<std::string> labels;
  for (const MenuEntry& entry : read_menu(bus, item)) labels.push_back(entry.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show Tovalmie", "New Meeting", "Start Recording", "", "Quit"}));

  send_close_request(session().display);
  ASSERT_TRUE(wait_for_window(false)) << program.output();
  std::string error;
  GVariant* activated = bus.call(item, kItem, "Activate", g_variant_new("(ii)", 10, 10), &error);
  ASSERT_NE(activated, nullptr) << error;
  g_variant_unref(activated);
  EXPECT_TRUE(wait_for_window(true)) << program.output();

  click_menu(bus, item, "New Meeting");
  EXPECT_TRUE(wait_for_output(program, "CHECK event new-meeting-requested")) << program.output();

  // "Start Recording" asks the page to record; the tray follows the recording.
  click_menu(bus, item, "Start Recording");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording true")) << program.output();
  EXPECT_TRUE(testing::BusServices::wait_until(
      [&] { return tooltip(bus, item) == "Tovalmie — Recording meeting..."; }, 10s));
  EXPECT_EQ(icon(bus, item), "44x44 rgb(132,47,43)");
  labels.clear();
  for (const MenuEntry& entry : read_menu(bus, item)) labels.push_back(entry.label);
  EXPECT_EQ(labels.at(2), "Stop Recording");
  const auto stopping = program.output().size();
  click_menu(bus, item, "Stop Recording");
  EXPECT_TRUE(wait_for_output(program, "CHECK recording false", 30s, stopping)) << program.output();
  EXPECT_TRUE(testing::BusServices::wait_until(
      [&] { return tooltip(bus, item) == "Tovalmie — Meeting recorder"; }, 30s));

  // A host without a menu of its own asks for the pop-up.
  GVariant* menu = bus.call(item, kItem, "ContextMenu", g_variant_new("(ii)", 1300, 40), &error);
  ASSERT_NE(menu, nullptr) << error;
  g_variant_unref(menu);
  std::this_thread::sleep_for(1s);
  screenshot("desktop-tray-menu");
  press("Escape");

  click_menu(bus, item, "Quit");
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

// Without a tray host (stock GNOME runs none) closing only minimises the window and
// Ctrl+Q in the window quits; the log says which applies, at start and whenever a host
// comes or goes.
TEST_F(DesktopTest, WithoutATrayHostClosingMinimisesAndCtrlQQuits) {
  testing::BusServices bus(session().bus);
  ASSERT_TRUE(bus.connected());
  const std::string none = "No system tray is running: closing the window minimises it; Ctrl+Q in the window ends Tovalmie";
  const std::string tray = "A system tray shows Tovalmie: closing the window hides it; Quit in the tray menu ends Tovalmie";
  testing::ChildProcess program({kProgram}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, none)) << program.output();
  ASSERT_TRUE(wait_for_window(true)) << program.output();

  // A watcher alone is no host; a host that registers and leaves again is logged.
  ASSERT_TRUE(bus.serve_watcher(false));
  ASSERT_TRUE(testing::BusServices::wait_until([&] { return bus.item().has_value(); }, 20s)) << program.output();
  bus.set_host(true);
  ASSERT_TRUE(wait_for_output(program, tray)) << program.output();
  auto from = program.output().size();
  bus.stop_serving("org.kde.StatusNotifierWatcher");
  ASSERT_TRUE(wait_for_output(program, none, 20s, from)) << program.output();

  IconifyWatch minimised(session().display);
  send_close_request(session().display);
  EXPECT_TRUE(minimised.wait(10s)) << program.output();
  EXPECT_TRUE(window_facts(session().display).viewable) << "the window is not hidden";
  EXPECT_TRUE(program.running());

  press("ctrl+q");
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

// "System tray only" switched on says what happens: without a tray host the window stays
// in the taskbar and closing it minimises it; with one, Tovalmie stays in the tray.
TEST_F(DesktopTest, SystemTrayOnlySaysWhatHappensWithAndWithoutATray) {
  testing::BusServices bus(session().bus);
  ASSERT_TRUE(bus.connected());
  const fs::path page = write_real_page("probe.js", std::string(kProbe) + R"(import { invoke } from "/assets/bridge.js";
import { open_settings } from "/src/settings.js";
const toast = () => document.getElementById("toast-message").textContent;
const copy = () => document.getElementById("settings-app-presence-copy").textContent;
const pause = () => new Promise((resolve) => setTimeout(resolve, 50));
// The switch as a user flips it; the toast that answers.
const flip = async () => {
  const before = toast();
  document.getElementById("settings-hide-dock-icon-toggle").click();
  while (toast() === before || toast() === "") await pause();
  return toast();
};
const run = async () => {
  if (document.body.dataset.ready !== "true") return setTimeout(run, 100);
  await open_settings("general");
  say(`without a tray: "${await flip()}" "${copy()}" end`);
  await flip();
  while ((await invoke("shell_tray_shown")) !== true) await pause();
  say(`with a tray: "${await flip()}" "${copy()}" end`);
};
run();
)");
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  const std::string none =
      "No system tray shows Tovalmie here, so it stays in the taskbar and closing the window minimises it.";
  ASSERT_TRUE(wait_for_output(program, "CHECK without a tray: ", 90s)) << program.output();
  EXPECT_NE(program.output().find("CHECK without a tray: \"" + none + "\" \"" + none + "\" end"), std::string::npos)
      << program.output();

  ASSERT_TRUE(bus.serve_watcher(true));
  ASSERT_TRUE(wait_for_output(program, "CHECK with a tray: ")) << program.output();
  EXPECT_NE(program.output().find("CHECK with a tray: \"Tovalmie will stay available from the system tray.\" "
                                  "\"Hidden from the taskbar; Tovalmie stays available in the system tray.\" end"),
            std::string::npos)
      << program.output();
  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

}  // namespace
}  // namespace tovalmie
