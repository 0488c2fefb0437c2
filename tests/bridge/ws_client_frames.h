// The page's side of WebSocket framing for tests: masked frames as a browser sends
// them, and the reading of the bridge's unmasked frames. Written apart from the
// bridge's own reader so a fault in one is not mirrored in the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalmie::testing {

// One frame with the given first byte (FIN, RSV and opcode) and a fixed mask key.
inline std::string client_frame(std::uint8_t first, std::string_view payload) {
  std::string frame(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  const char mask[4] = {'\x37', '\xfa', '\x21', '\x3d'};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

struct ServerFrame {
  std::uint8_t opcode = 0;  // the whole first byte
  std::string payload;
  std::size_t length = 0;   // bytes the frame took
};

// The first whole server frame at the start of `bytes`, or none when it is cut short.
inline std::optional<ServerFrame> parse_server_frame(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  ServerFrame f;
  f.opcode = static_cast<std::uint8_t>(bytes[0]);
  std::uint64_t n = static_cast<std::uint8_t>(bytes[1]) & 0x7F;
  std::size_t at = 2;
  if (n == 126) {
    if (bytes.size() < 4) return std::nullopt;
    n = (std::uint64_t{static_cast<std::uint8_t>(bytes[2])} << 8) | static_cast<std::uint8_t>(bytes[3]);
    at = 4;
  } else if (n == 127) {
    if (bytes.size() < 10) return std::nullopt;
    n = 0;
    for (std::size_t i = 2; i < 10; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes[i]);
    at = 10;
  }
  if (bytes.size() - at < n) return std::nullopt;
  f.payload = std::string(bytes.substr(at, static_cast<std::size_t>(n)));
  f.length = at + static_cast<std::size_t>(n);
  return f;
}

}  // namespace tovalmie::testing
