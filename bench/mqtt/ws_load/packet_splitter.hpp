#pragma once
// Cuts a received byte stream into whole MQTT packets. Bytes go in as the
// transport hands them over, in pieces of any size: a TCP read, or the
// payload of a WebSocket frame, may end inside a packet or hold several.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "mqtt/codec/errors.hpp"

namespace zarnic::mqtt_ws_load {

// One packet as received: the first byte of its fixed header and the bytes
// after the fixed header, ready for mqtt::codec::decode.
struct RawPacket {
  std::uint8_t first_byte = 0;
  std::span<const std::uint8_t> body;
};

class PacketSplitter {
 public:
  explicit PacketSplitter(std::uint32_t max_packet_size);

  // Where the next read goes: at least min_room bytes, more when the buffer
  // has them. Packets handed out by next() before it are no longer valid.
  std::span<std::uint8_t> room();
  // The first n bytes of room() hold received data now.
  void commit(std::size_t n);
  // Copies bytes in: room() and commit() for callers that have them already.
  void feed(std::span<const std::uint8_t> bytes);

  // The next whole packet; nothing until one has fully arrived. A malformed
  // remaining length, or a packet larger than the maximum, is an error the
  // stream cannot recover from.
  std::expected<std::optional<RawPacket>, mqtt::codec::DecodeError> next();

  // Bytes received and not yet handed out as packets.
  std::size_t buffered() const { return end_ - begin_; }

  static constexpr std::size_t min_room = 4096;

 private:
  std::uint32_t max_packet_size_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // one past the last byte received
};

}  // namespace zarnic::mqtt_ws_load
