// WebSocket framing of the bridge's page socket, server side, without extensions:
// reading the page's frames into whole messages, and writing the core's frames.
//
// The reader takes bytes as they arrive and hands out one message at a time, so the
// caller can stop taking messages (and stop reading its socket) while it is busy. It
// holds at most one frame and one message in the making, both within `max_message`:
// a frame that declares more than the message may still take is refused from its
// header, before its payload is read (close code 1009), so a peer cannot make it
// buffer more than `max_message` plus one read.
//
// Faults end the connection with the close code the failure carries:
//   1002  a frame the protocol forbids (unmasked, reserved bits, unknown opcode, a
//         control frame fragmented or over 125 bytes, a continuation of nothing)
//   1007  a text message that is not UTF-8
//   1009  a message over `max_message`, counted across all of its fragments
//
// Pure functions over the reader record; any thread, one reader per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalmie {

enum class WsOpcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

inline constexpr std::uint16_t kWsCloseNormal = 1000;
inline constexpr std::uint16_t kWsCloseProtocolError = 1002;
inline constexpr std::uint16_t kWsCloseInvalidData = 1007;
inline constexpr std::uint16_t kWsCloseTooBig = 1009;

// One whole message: a text or binary message (fragments joined), or a control frame.
struct WsMessage {
  WsOpcode opcode = WsOpcode::Text;
  std::string payload;             // a Close frame's code and reason removed
  std::uint16_t close_code = 0;    // Close only: 0 when the frame carried none
};

struct WsFailure {
  std::uint16_t close_code = kWsCloseProtocolError;
  std::string reason;  // for the log and the close frame
};

struct WsReader {
  std::size_t max_message = 16 * 1024 * 1024;
  std::string buffer;       // bytes received and not yet taken
  std::size_t consumed = 0;  // of `buffer`
  std::string message;      // fragments so far of the message in the making
  bool in_message = false;
  WsOpcode message_opcode = WsOpcode::Text;
  bool failed = false;      // after a failure every call fails again
};

void ws_feed(WsReader& reader, std::string_view bytes);

// The next message, none while more bytes are needed, or the failure that ends the
// connection.
std::expected<std::optional<WsMessage>, WsFailure> ws_next_message(WsReader& reader);

// A final, unmasked frame (server to page).
std::string ws_frame(WsOpcode opcode, std::string_view payload);
// The header alone of such a frame of `length` payload bytes (2 to 10 bytes), for a
// payload that is written after it without being copied behind it.
std::string ws_frame_header(WsOpcode opcode, std::uint64_t length);
std::string ws_close_frame(std::uint16_t code, std::string_view reason);

}  // namespace tovalmie
