// A stored recording-check receipt, read back from the library.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "meeting/jobs.h"

// Any text the reader accepts must survive a round trip: written out and read again, it gives an
// equal receipt. Refused text is a normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto check = tovalmie::recording_check_from_json(text);
  if (check) {
    auto again = tovalmie::recording_check_from_json(tovalmie::serialize_recording_check(*check));
    if (!again || !(*again == *check)) __builtin_trap();
  }
  return 0;
}
