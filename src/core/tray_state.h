// The tray's three appearances (idle, recording, transcribing) as data, shared by the
// desktop shell that shows them and the tests that check them.
//
// The tray image is black drawing in the alpha channel; a state's image is that drawing
// in the state's colour. Linux trays do not recolour images for light and dark panels,
// so the idle image is drawn in a neutral grey that reads on both.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tovalmie {

enum class TrayState : std::uint8_t { Idle, Recording, Transcribing };

struct RgbColour {
  std::uint8_t red = 0, green = 0, blue = 0;
};

struct TrayAppearance {
  RgbColour tint;
  std::string_view tooltip;
  std::string_view toggle_text;  // the "toggle_recording" menu item
  bool toggle_enabled = true;
  bool recording_icon = false;  // the window icon's recording variant
};

TrayAppearance tray_appearance(TrayState state);

// Gives every pixel that is not fully transparent the colour `tint`, keeping its alpha.
// `rgba` holds `height` rows of `row_stride` bytes, each row `width` RGBA pixels; bytes
// past the buffer are never touched, whatever the sizes claim.
void tint_rgba_pixels(std::span<std::uint8_t> rgba, int width, int height, int row_stride, RgbColour tint);

}  // namespace tovalmie
