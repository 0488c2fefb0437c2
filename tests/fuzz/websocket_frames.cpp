// The page socket's frame reader on any bytes, cut into reads at points the input
// chooses; messages never exceed the limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tovalmie::WsReader reader;
  reader.max_message = 4096;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    const std::string_view chunk = rest.substr(0, piece);
    rest.remove_prefix(chunk.size());
    tovalmie::ws_feed(reader, chunk);
    while (true) {
      auto next = tovalmie::ws_next_message(reader);
      if (!next) return 0;
      if (!*next) break;
      if ((*next)->payload.size() > reader.max_message) __builtin_trap();
    }
  }
  return 0;
}
