// The window as a taskbar and a window manager see it, on a private X display and
// session bus: its icon list in and out of a recording.
#include "shell/bus_services.h"
#include "shell/desktop_fixture.h"

#include <X11/Xatom.h>

namespace tovalmie {
namespace {

// One property of the window titled "Tovalmie" as 32-bit items (Xlib hands them over as
// longs); empty when the window or the property is not there.
std::vector<unsigned long> window_property(Display* display, const char* name, Atom type) {
  std::vector<unsigned long> items;
  const Window window = find_window(display, "Tovalmie");
  if (window == 0) return items;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1L << 22, False, type, &actual,
                         &format, &count, &left, &data) == Success &&
      data != nullptr) {
    if (format == 32) items.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    XFree(data);
  }
  return items;
}

// _NET_WM_ICON, the icon list a taskbar shows: width, height and ARGB pixels, one after
// the other.
struct IconList {
  std::vector<unsigned long> items;
  std::vector<int> sizes() const {
    std::vector<int> sizes;
    for (std::size_t at = 0; at + 2 <= items.size(); at += 2 + items[at] * items[at + 1]) {
      EXPECT_EQ(items[at], items[at + 1]) << "a square icon";
      sizes.push_back(static_cast<int>(items[at]));
    }
    return sizes;
  }
  bool operator==(const IconList&) const = default;
};

IconList window_icons() {
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(session().display.c_str());
  if (display == nullptr) return {};
  IconList icons{window_property(display, "_NET_WM_ICON", XA_CARDINAL)};
  XCloseDisplay(display);
  return icons;
}

// The window's icon list is there from the start at the sizes taskbars use, turns to the
// recording icon while a meeting records, and back once it stopped.
TEST_F(DesktopTest, TheWindowIconListIsSetAndFollowsARecording) {
  auto sound = testing::SoundServer::start();
  ASSERT_TRUE(sound) << sound.error();
  const fs::path page = write_real_page("probe.js", std::string(kProbe) + R"(
watch(() => `recording ${ui.recording}`);
)");
  testing::ChildProcess program({kProgram, "--test-page=" + page.string()}, env(), tmp / "out.txt");
  ASSERT_TRUE(wait_for_output(program, "CHECK recording false", 60s)) << program.output();
  ASSERT_TRUE(wait_for_window(true)) << program.output();

  const std::vector<int> sizes{16, 24, 32, 48, 64, 128, 256};
  const IconList idle = window_icons();
  EXPECT_EQ(idle.sizes(), sizes);

  ASSERT_EQ(activate("toggle-recording").exit_code, 0);
  ASSERT_TRUE(wait_for_output(program, "CHECK recording true")) << program.output();
  EXPECT_TRUE(testing::BusServices::wait_until([&] { return window_icons() != idle; }, 20s))
      << "the icon did not change for the recording";
  const IconList recording = window_icons();
  EXPECT_EQ(recording.sizes(), sizes);

  const auto stopping = program.output().size();
  ASSERT_EQ(activate("toggle-recording").exit_code, 0);
  ASSERT_TRUE(wait_for_output(program, "CHECK recording false", 30s, stopping)) << program.output();
  EXPECT_TRUE(testing::BusServices::wait_until([&] { return window_icons() == idle; }, 30s))
      << "the recording icon stayed after the recording";

  ASSERT_EQ(activate("quit").exit_code, 0);
  EXPECT_EQ(program.wait(30s), 0) << program.output();
}

}  // namespace
}  // namespace tovalmie
