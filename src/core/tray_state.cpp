/*
 * Maps a recorder state to its fixed tray texts, colour and flags, and recolours an RGBA buffer in
 * place. Neither function keeps state or calls the other.
 */
#include "core/tray_state.h"

#include <cstddef>

namespace tovalmie {

TrayAppearance tray_appearance(TrayState state) {
  switch (state) {
    case TrayState::Recording:
      return {.tint = {132, 47, 43},
              .tooltip = "Tovalmie — Recording meeting...",
              .toggle_text = "Stop Recording",
              .toggle_enabled = true,
              .recording_icon = true};
    case TrayState::Transcribing:
      return {.tint = {245, 166, 35},
              .tooltip = "Tovalmie — Transcribing meeting...",
              .toggle_text = "Start Recording",
              .toggle_enabled = false,
              .recording_icon = false};
    // Leaves the switch for the return below, which also serves a value outside the enumerators.
    case TrayState::Idle:
      break;
  }
  return {.tint = {190, 190, 190},
          .tooltip = "Tovalmie — Meeting recorder",
          .toggle_text = "Start Recording",
          .toggle_enabled = true,
          .recording_icon = false};
}

void tint_rgba_pixels(std::span<std::uint8_t> rgba, int width, int height, int row_stride, RgbColour tint) {
  if (width <= 0 || height <= 0 || row_stride <= 0) return;
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    const std::size_t row = y * static_cast<std::size_t>(row_stride);
    for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
      // With a stride of 16, pixel 2 of row 1 starts at byte 16 + 2 * 4 = 24 and needs a buffer of
      // at least 28 bytes.
      const std::size_t at = row + x * 4;
      // Ends the whole call, not just this row; pixels tinted before this point stay tinted.
      if (at + 4 > rgba.size()) return;
      if (rgba[at + 3] == 0) continue;
      rgba[at] = tint.red;
      rgba[at + 1] = tint.green;
      rgba[at + 2] = tint.blue;
    }
  }
}

}  // namespace tovalmie
