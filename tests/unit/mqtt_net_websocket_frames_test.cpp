// WebSocket framing on the server's side: client frames decoded in place
// however the bytes are cut, control frames answered, faults closed with
// their status; and the heads of server frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mqtt/net/websocket_frames.hpp"

namespace mqtt::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A masked client frame.
Bytes client_frame(std::uint8_t first, const std::string& payload, std::uint32_t mask = 0x11223344) {
  // The first byte goes out exactly as given, so a test picks the final bit, the extension bits
  // and the opcode itself: 0x82 is a final binary frame, 0x02 the same frame with more to follow.
  Bytes frame{first};
  const std::uint8_t masked = 0x80;
  // The length takes one of three forms: up to 125 in the second byte, else a marker of 126 with
  // two bytes or 127 with eight, highest byte first. 300 is written as 126, 0x01, 0x2C.
  if (payload.size() < 126) {
    frame.push_back(static_cast<std::uint8_t>(masked | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(masked | 126);
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    frame.push_back(masked | 127);
    // The size is widened to 64 bits before the shift, because shifting a 32-bit size by 56 would
    // be undefined.
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<std::uint8_t>(std::uint64_t{payload.size()} >> (8 * i)));
  }
  const std::uint8_t key[4] = {static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
                               static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)};
  frame.insert(frame.end(), key, key + 4);
  // The key repeats every four payload bytes, counted from the start of the payload. A decoder fed
  // in pieces therefore has to remember where in the key it stopped.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]);
  }
  return frame;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds `stream` to a decoder `step` bytes at a time; returns the data and
// the replies.
std::pair<std::string, std::string> feed(const Bytes& stream, std::size_t step, FrameDecoder::Result* last = nullptr) {
  // One decoder serves the whole stream, so a head, key or message cut between two pieces must
  // survive in its state.
  FrameDecoder decoder;
  std::string data;
  std::string replies;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    // Each piece is a copy of its own because decode() works in place: afterwards the first
    // `result.payload` bytes of the piece are the unmasked data, and the rest is ignored.
    Bytes piece(stream.begin() + static_cast<std::ptrdiff_t>(at),
                stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + step)));
    const FrameDecoder::Result result = decoder.decode(piece, replies);
    data.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(result.payload));
    if (last != nullptr) *last = result;
    if (result.ended) break;
  }
  return {data, replies};
}

TEST(FrameDecoder, DataComesOutWholeHoweverTheBytesAreCut) {
  const std::string big(70'000, 'b');  // a 64-bit length
  const std::string medium(300, 'm');  // a 16-bit length
  const Bytes stream = client_frame(0x82, "hello ") +    // binary, final
                       client_frame(0x02, "first ") +    // a message in two frames,
                       client_frame(0x89, "ping!") +     // a ping between them,
                       client_frame(0x80, "second ") +   // and its continuation
                       client_frame(0x82, medium) + client_frame(0x82, big, 0xA5A5A5A5);
  const std::string expected = "hello first second " + medium + big;
  // Steps of one byte cut inside each head, length and key; the last step hands over all six
  // frames in one call.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(step);
    const auto [data, replies] = feed(stream, step);
    EXPECT_EQ(data, expected);
    // 0x8A is a final pong and 5 its length without the mask bit, as a server sends it.
    EXPECT_EQ(replies, std::string("\x8A\x05ping!", 7));  // the pong echoes the ping
  }
}

TEST(FrameDecoder, ACloseIsAnsweredAndEndsTheStream) {
  FrameDecoder::Result last;
  // The status bytes 0x03 0xE9 are 1001. All three frames arrive in one piece, so decode() itself
  // must stop at the close and leave "after" out of the data.
  const auto [data, replies] = feed(client_frame(0x82, "ab") + client_frame(0x88, std::string("\x03\xE9", 2)) +
                                        client_frame(0x82, "after"),
                                    1000, &last);
  EXPECT_EQ(data, "ab");
  EXPECT_TRUE(last.ended);
  EXPECT_FALSE(last.fault);
  EXPECT_EQ(replies, std::string("\x88\x02\x03\xE9", 4));  // the client's status, echoed
}

TEST(FrameDecoder, FaultsEndTheStreamWithTheirStatus) {
  struct Case {
    const char* name;
    Bytes stream;
    std::uint16_t status;
  };
  // Built by hand, since client_frame() sets the mask bit on each frame it makes.
  Bytes unmasked{0x82, 0x01, 'x'};
  // Each stream breaks one rule. 0xC2 is 0x82 with an extension bit added, 0x09 is a ping without
  // the final bit, and 126 bytes is the first length that no longer fits a control frame's single
  // length byte.
  const Case cases[] = {
      {"an unmasked frame", unmasked, 1002},
      {"a text frame", client_frame(0x81, "text"), 1003},
      {"extension bits", client_frame(0xC2, "x"), 1002},
      {"a continuation with no message", client_frame(0x80, "x"), 1002},
      {"a new message inside one", client_frame(0x02, "a") + client_frame(0x82, "b"), 1002},
      {"a fragmented ping", client_frame(0x09, "p"), 1002},
      {"a long ping", client_frame(0x89, std::string(126, 'p')), 1002},
      {"an unknown opcode", client_frame(0x83, "x"), 1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder::Result last;
    const auto [data, replies] = feed(c.stream, 1000, &last);
    EXPECT_TRUE(last.ended);
    // Asserted, not just expected, because the next line reads the value.
    ASSERT_TRUE(last.fault);
    EXPECT_EQ(*last.fault, c.status);
    EXPECT_EQ(replies, close_frame(c.status));
  }
}

TEST(FrameDecoder, ServerFrameHeads) {
  // Ten bytes hold the longest head: two fixed bytes and a 64-bit length.
  std::array<std::uint8_t, 10> head{};
  EXPECT_EQ(frame_head(binary_opcode, 5, head), 2u);
  EXPECT_EQ(Bytes(head.begin(), head.begin() + 2), (Bytes{0x82, 5}));
  EXPECT_EQ(frame_head(binary_opcode, 300, head), 4u);
  EXPECT_EQ(Bytes(head.begin(), head.begin() + 4), (Bytes{0x82, 126, 0x01, 0x2C}));
  // 70,000 is 0x011170, so the eight length bytes end in 01 11 70 after five zeros.
  EXPECT_EQ(frame_head(binary_opcode, 70'000, head), 10u);
  EXPECT_EQ(Bytes(head.begin(), head.begin() + 10), (Bytes{0x82, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}));
}

}  // namespace
}  // namespace mqtt::net
