// The page socket's frame reader: whole messages out of frames cut anywhere, and the
// faults that end a connection with their close code.
#include "bridge/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/ws_client_frames.h"

namespace tovalmie {
namespace {

using testing::client_frame;

// Every message the reader gives for `bytes` fed in pieces of `piece` bytes, then the
// failure if one ended it ("" when none).
struct Outcome {
  std::vector<std::string> messages;  // "text:..." "ping:..." "close:1000:..."
  std::string failure;
};

std::string label(const WsMessage& m) {
  switch (m.opcode) {
    case WsOpcode::Text: return "text:" + m.payload;
    case WsOpcode::Binary: return "binary:" + m.payload;
    case WsOpcode::Ping: return "ping:" + m.payload;
    case WsOpcode::Pong: return "pong:" + m.payload;
    case WsOpcode::Close: return "close:" + std::to_string(m.close_code) + ":" + m.payload;
    default: return "?";
  }
}

Outcome read_all(const std::string& bytes, std::size_t piece, std::size_t max_message = 64) {
  WsReader reader;
  reader.max_message = max_message;
  Outcome out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    ws_feed(reader, std::string_view(bytes).substr(at, piece));
    while (true) {
      auto next = ws_next_message(reader);
      if (!next) {
        out.failure = std::to_string(next.error().close_code);
        return out;
      }
      if (!*next) break;
      out.messages.push_back(label(**next));
    }
  }
  return out;
}

TEST(WsReader, JoinsFragmentsAndPassesControlFramesBetweenThem) {
  const std::string stream = client_frame(0x81, "hello") +             // one whole text message
                             client_frame(0x01, "frag") +               // text, not final
                             client_frame(0x89, "are you there") +      // a ping in between
                             client_frame(0x00, "ment") +               // continuation
                             client_frame(0x80, "ed") +                 // final continuation
                             client_frame(0x8A, "") +                   // pong
                             client_frame(0x82, std::string("\x00\xff", 2)) +
                             client_frame(0x81, std::string(300, 'x')) +  // 16-bit length
                             client_frame(0x88, std::string("\x03\xe8", 2) + "bye");
  const std::vector<std::string> expected = {
      "text:hello", "ping:are you there", "text:fragmented", "pong:", "binary:" + std::string("\x00\xff", 2),
      "text:" + std::string(300, 'x'), "close:1000:bye"};
  // Whole, byte by byte and in odd pieces: where a read ends does not matter.
  for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    const Outcome out = read_all(stream, piece, 1024);
    EXPECT_EQ(out.failure, "");
    EXPECT_EQ(out.messages, expected);
  }
}

TEST(WsReader, FaultsEndTheConnectionWithTheirCode) {
  std::string unmasked = client_frame(0x81, "hi");
  unmasked[1] = static_cast<char>(unmasked[1] & 0x7F);
  // A 64-bit length with the top bit set, masked, no payload.
  const std::string huge_length = std::string("\x81\xFF\x80\x00\x00\x00\x00\x00\x00\x00", 10) + "abcd";
  const struct {
    const char* name;
    std::string bytes;
    std::string failure;
  } cases[] = {
      {"unmasked frame", unmasked, "1002"},
      {"reserved bit", client_frame(0xC1, "hi"), "1002"},
      {"unknown opcode", client_frame(0x83, "hi"), "1002"},
      {"fragmented ping", client_frame(0x09, "hi"), "1002"},
      {"long ping", client_frame(0x89, std::string(126, 'p')), "1002"},
      {"continuation of nothing", client_frame(0x80, "hi"), "1002"},
      {"new message inside a message", client_frame(0x01, "a") + client_frame(0x81, "b"), "1002"},
      {"close of one byte", client_frame(0x88, "x"), "1002"},
      {"top bit in length", huge_length, "1002"},
      {"text not UTF-8", client_frame(0x81, "\xC3\x28"), "1007"},
      {"one frame over the limit", client_frame(0x81, std::string(65, 'x')), "1009"},
      {"fragments over the limit", client_frame(0x01, std::string(40, 'x')) + client_frame(0x80, std::string(25, 'x')),
       "1009"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.bytes, c.bytes.size()).failure, c.failure);
  }
}

TEST(WsReader, AnOversizedFrameFailsFromItsHeaderAlone) {
  // Only the header of a 1 GiB frame arrives: the reader must not wait for the payload.
  const std::string header = std::string("\x81\xFF\x00\x00\x00\x00\x40\x00\x00\x00", 10) + "abcd";
  EXPECT_EQ(read_all(header, header.size(), 16 * 1024 * 1024).failure, "1009");
}

TEST(WsReader, WrittenFramesReadBack) {
  for (std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536}}) {
    SCOPED_TRACE(size);
    const std::string payload(size, 'z');
    const std::string frame = ws_frame(WsOpcode::Text, payload);
    auto parsed = testing::parse_server_frame(frame);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->opcode, 0x81);
    EXPECT_EQ(parsed->payload, payload);
    EXPECT_EQ(parsed->length, frame.size());
  }
  auto close = testing::parse_server_frame(ws_close_frame(1009, std::string(200, 'r')));
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 0x88);
  EXPECT_EQ(close->payload.size(), 125u) << "a control frame stays within 125 bytes";
  EXPECT_EQ(close->payload.substr(0, 2), "\x03\xf1");
}

}  // namespace
}  // namespace tovalmie
