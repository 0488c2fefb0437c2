// The tray's appearances and the tint of its image.
#include "core/tray_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovalmie {
namespace {

TEST(TrayStateTest, EachStateHasItsTextsAndMenuItem) {
  struct Case {
    TrayState state;
    const char* tooltip;
    const char* toggle;
    bool enabled;
    bool recording_icon;
  };
  const Case cases[] = {
      {TrayState::Idle, "Tovalmie — Meeting recorder", "Start Recording", true, false},
      {TrayState::Recording, "Tovalmie — Recording meeting...", "Stop Recording", true, true},
      {TrayState::Transcribing, "Tovalmie — Transcribing meeting...", "Start Recording", false, false},
  };
  for (const Case& c : cases) {
    const TrayAppearance look = tray_appearance(c.state);
    EXPECT_EQ(look.tooltip, c.tooltip);
    EXPECT_EQ(look.toggle_text, c.toggle);
    EXPECT_EQ(look.toggle_enabled, c.enabled);
    EXPECT_EQ(look.recording_icon, c.recording_icon);
  }
  const RgbColour red = tray_appearance(TrayState::Recording).tint;
  EXPECT_EQ((std::vector<int>{red.red, red.green, red.blue}), (std::vector<int>{132, 47, 43}));
  const RgbColour amber = tray_appearance(TrayState::Transcribing).tint;
  EXPECT_EQ((std::vector<int>{amber.red, amber.green, amber.blue}), (std::vector<int>{245, 166, 35}));
}

TEST(TrayStateTest, TintKeepsAlphaAndLeavesTransparentPixelsAlone) {
  // Two rows of two pixels, each row padded to 12 bytes as image libraries do.
  std::vector<std::uint8_t> pixels = {
      0, 0, 0, 0,    0, 0, 0, 1,    9, 9, 9, 9,  // transparent, alpha 1, padding
      0, 0, 0, 255,  7, 7, 7, 0,    9, 9, 9, 9,  // opaque, transparent with colour, padding
  };
  tint_rgba_pixels(pixels, 2, 2, 12, RgbColour{132, 47, 43});
  const std::vector<std::uint8_t> expected = {
      0, 0, 0, 0,        132, 47, 43, 1,    9, 9, 9, 9,
      132, 47, 43, 255,  7, 7, 7, 0,        9, 9, 9, 9,
  };
  EXPECT_EQ(pixels, expected);
}

TEST(TrayStateTest, TintNeverWritesPastTheBuffer) {
  // The sizes claim more pixels than the buffer holds: only whole pixels inside change.
  std::vector<std::uint8_t> pixels = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0};
  tint_rgba_pixels(pixels, 4, 4, 16, RgbColour{1, 2, 3});
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 1, 2, 3, 255, 0, 0}));
  tint_rgba_pixels(pixels, -1, 2, 8, RgbColour{5, 5, 5});  // nonsense sizes: nothing
  EXPECT_EQ(pixels[0], 1);
}

}  // namespace
}  // namespace tovalmie
