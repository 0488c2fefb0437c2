// A page's socket reduced to what the list benchmarks time: "list_meetings" sent as a
// WebSocket frame and its reply read to the last byte, dropped as it arrives unless
// `keep` asks for it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/raw_connection.h"

namespace tovalmie {

// Sends "list_meetings" with `id` and reads its reply frame; returns the payload's size.
inline std::size_t list_meetings_over(testing::RawConnection& socket, std::uint64_t id, std::string* keep = nullptr) {
  constexpr std::size_t kMaxHeader = 10;
  socket.send(testing::client_frame(0x81, fmt::format("{{\"id\":{},\"cmd\":\"list_meetings\"}}", id)));
  static std::vector<char> buffer(1 << 20);
  std::string head;
  std::size_t header = 0, payload = 0, received = 0;
  for (;;) {
    const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (n <= 0) throw std::runtime_error("the bridge closed the socket");
    received += static_cast<std::size_t>(n);
    if (header == 0) {
      head.append(buffer.data(), static_cast<std::size_t>(n));
      if (head.size() < kMaxHeader) continue;
      const auto frame = static_cast<std::uint8_t>(head[1]) & 0x7F;
      header = frame == 127 ? 10 : frame == 126 ? 4 : 2;
      payload = frame < 126 ? frame : 0;
      for (std::size_t i = 2; i < header; ++i) payload = (payload << 8) | static_cast<std::uint8_t>(head[i]);
      if (keep) keep->assign(head, header);
    } else if (keep) {
      keep->append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (received >= header + payload) return payload;
  }
}

}  // namespace tovalmie
