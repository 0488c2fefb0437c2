#include "util/uuid.h"

#include <array>
#include <cstddef>

#include "util/random.h"

namespace tovalmie {

std::string new_uuid_v4() {
  std::array<std::byte, 16> bytes{};
  random_bytes(bytes);
  // Version 4 in the high nibble of byte 6; the RFC 4122 variant (10xx) in byte 8.
  bytes[6] = (bytes[6] & std::byte{0x0f}) | std::byte{0x40};
  bytes[8] = (bytes[8] & std::byte{0x3f}) | std::byte{0x80};

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const unsigned v = std::to_integer<unsigned>(bytes[i]);
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0x0f]);
  }
  return out;
}

}  // namespace tovalmie
