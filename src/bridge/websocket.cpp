// WebSocket frame reading and writing; see websocket.h for the limits and close codes.
#include "bridge/websocket.h"

#include <fmt/format.h>

#include "util/text.h"

namespace tovalmie {
namespace {

// Turns a stream of received bytes into whole messages and builds the frames sent back. Received
// bytes are appended to the reader's buffer, and each call for a message parses from the
// `consumed` offset, which moves only past complete frames. A partial frame is thus parsed again
// from its header once more bytes are fed. Data fragments gather in the reader until the final
// one, while control frames are handed out at once, even between fragments. The writers keep no
// state.
constexpr std::size_t kMaxControlPayload = 125;

// Marks the reader as failed for good. Later calls report only the general 1002 failure, so the
// specific code, such as 1009, has to be taken from this first result.
std::unexpected<WsFailure> fail(WsReader& reader, std::uint16_t code, std::string reason) {
  reader.failed = true;
  return std::unexpected(WsFailure{code, std::move(reason)});
}

bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

bool is_known(std::uint8_t opcode) {
  return opcode <= 2 || (opcode >= 8 && opcode <= 10);
}

// Drops what was taken once it is most of the buffer, so taking stays linear.
void compact(WsReader& reader) {
  // At least as many bytes are dropped as are moved: with 600 of 1000 taken, 400 move to the
  // front.
  if (reader.consumed > 0 && reader.consumed * 2 >= reader.buffer.size()) {
    reader.buffer.erase(0, reader.consumed);
    reader.consumed = 0;
  }
}

}  // namespace

void ws_feed(WsReader& reader, std::string_view bytes) {
  compact(reader);
  reader.buffer.append(bytes);
}

std::expected<std::optional<WsMessage>, WsFailure> ws_next_message(WsReader& reader) {
  while (true) {
    if (reader.failed) return std::unexpected(WsFailure{kWsCloseProtocolError, "the connection already failed"});
    const std::string_view rest = std::string_view(reader.buffer).substr(reader.consumed);
    if (rest.size() < 2) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(rest[0]);
    const auto b1 = static_cast<std::uint8_t>(rest[1]);
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t opcode = b0 & 0x0F;
    if ((b0 & 0x70) != 0) return fail(reader, kWsCloseProtocolError, "reserved bits set");
    // Must come before the casts to WsOpcode below, so that they yield only named values.
    if (!is_known(opcode)) return fail(reader, kWsCloseProtocolError, fmt::format("unknown opcode {}", opcode));
    if ((b1 & 0x80) == 0) return fail(reader, kWsCloseProtocolError, "an unmasked frame from the page");

    std::size_t header = 2;
    // Up to 125 this is the length itself; 126 and 127 announce 2 or 8 further bytes, highest
    // first. For 126, the bytes 0x01 0x2C give 300. The casts to unsigned keep bytes from 0x80 up
    // from being sign-extended.
    std::uint64_t length = b1 & 0x7F;
    if (length == 126) {
      header = 4;
      if (rest.size() < header) return std::nullopt;
      length = (std::uint64_t{static_cast<std::uint8_t>(rest[2])} << 8) | static_cast<std::uint8_t>(rest[3]);
    } else if (length == 127) {
      header = 10;
      if (rest.size() < header) return std::nullopt;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(rest[i]);
      if ((length >> 63) != 0) return fail(reader, kWsCloseProtocolError, "a frame length with its top bit set");
    }

    if (is_control(opcode)) {
      if (!fin) return fail(reader, kWsCloseProtocolError, "a fragmented control frame");
      if (length > kMaxControlPayload) return fail(reader, kWsCloseProtocolError, "a control frame over 125 bytes");
    } else if (opcode == 0 && !reader.in_message) {
      return fail(reader, kWsCloseProtocolError, "a continuation frame outside a message");
    } else if (opcode != 0 && reader.in_message) {
      return fail(reader, kWsCloseProtocolError, "a new message inside an unfinished one");
    }
    // Decided on the header, so an oversized frame is never buffered.
    if (!is_control(opcode)) {
      const std::size_t so_far = reader.in_message ? reader.message.size() : 0;
      // Compares with the room left: with a limit of 1000 and 700 bytes held, 300 more fit and 301
      // are refused. Each fragment passes this test, so under an unchanged limit the subtraction
      // cannot wrap.
      if (length > reader.max_message - so_far)
        return fail(reader, kWsCloseTooBig,
                    fmt::format("a message over {} bytes", reader.max_message));
    }

    header += 4;  // the mask key
    // The first test guards the subtraction in the second. Nothing has been taken yet, so
    // returning here loses no bytes.
    if (rest.size() < header || rest.size() - header < length) return std::nullopt;
    const std::string_view mask = rest.substr(header - 4, 4);
    std::string payload(rest.substr(header, static_cast<std::size_t>(length)));
    // The four mask bytes repeat from the start of each frame's payload, so every fragment is
    // unmasked on its own.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    reader.consumed += header + static_cast<std::size_t>(length);

    if (is_control(opcode)) {
      WsMessage message{.opcode = static_cast<WsOpcode>(opcode), .payload = std::move(payload), .close_code = 0};
      if (message.opcode == WsOpcode::Close) {
        if (message.payload.size() == 1) return fail(reader, kWsCloseProtocolError, "a close frame of one byte");
        // The first two bytes are the code, highest first: 0x03 0xE8 is 1000. What remains is the
        // reason; an empty payload leaves the code at 0.
        if (message.payload.size() >= 2) {
          message.close_code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(message.payload[0]) << 8) |
                                                          static_cast<std::uint8_t>(message.payload[1]));
          message.payload.erase(0, 2);
        }
      }
      return message;
    }

    if (opcode != 0) {
      reader.in_message = true;
      // Continuation frames carry opcode 0, so the type is remembered from the first frame.
      reader.message_opcode = static_cast<WsOpcode>(opcode);
      reader.message.clear();
    }
    reader.message += payload;
    if (!fin) continue;

    reader.in_message = false;
    WsMessage message{.opcode = reader.message_opcode, .payload = std::move(reader.message), .close_code = 0};
    reader.message = std::string();
    // Checked on the joined text, since a character may be split between two fragments.
    if (message.opcode == WsOpcode::Text && !is_valid_utf8(message.payload))
      return fail(reader, kWsCloseInvalidData, "a text message that is not UTF-8");
    return message;
  }
}

std::string ws_frame_header(WsOpcode opcode, std::uint64_t length) {
  std::string header;
  // 0x80 marks the frame as final, so a text frame starts with 0x81. The mask bit in the second
  // byte stays clear in all three forms.
  header += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  // Uses the shortest form that fits: 200 becomes 126, 0x00, 0xC8, and 70000 becomes 127 followed
  // by eight bytes ending in 0x01 0x11 0x70.
  if (length < 126) {
    header += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    header += static_cast<char>(126);
    header += static_cast<char>(length >> 8);
    header += static_cast<char>(length & 0xFF);
  } else {
    header += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xFF);
  }
  return header;
}

std::string ws_frame(WsOpcode opcode, std::string_view payload) {
  std::string frame = ws_frame_header(opcode, payload.size());
  frame.append(payload);
  return frame;
}

// The code takes two bytes, highest first, which leaves 123 for the reason; a longer one is cut.
std::string ws_close_frame(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  // A control frame holds 125 bytes at most.
  payload.append(reason.substr(0, kMaxControlPayload - 2));
  return ws_frame(WsOpcode::Close, payload);
}

}  // namespace tovalmie
