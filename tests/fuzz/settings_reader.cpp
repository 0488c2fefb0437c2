// settings.json as the start-up reads it strictly; a record it accepts writes back to
// text that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = tovalmie::settings_from_json(text);
  if (settings) {
    auto again = tovalmie::settings_from_json(tovalmie::settings_file_text(*settings));
    if (!again || !(*again == *settings)) __builtin_trap();
  }
  return 0;
}
