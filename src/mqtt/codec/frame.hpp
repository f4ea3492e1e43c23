#pragma once
// Finding packet boundaries in a byte stream, before any packet is decoded.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "mqtt/codec/errors.hpp"
#include "mqtt/codec/packets.hpp"

namespace mqtt::codec {

// What the start of a receive buffer holds. While the fixed header itself is
// incomplete, header_size is 0 and nothing else is known.
struct FrameHeader {
  std::uint8_t first_byte = 0;         // packet type (high nibble) and flags
  std::uint8_t header_size = 0;        // 2..5: first byte and remaining length
  std::uint32_t remaining_length = 0;  // bytes of the packet after the fixed header
  bool complete = false;               // the whole packet is buffered

  bool header_known() const { return header_size != 0; }
  std::size_t total_size() const { return std::size_t{header_size} + remaining_length; }
  // The packet after the fixed header; only when complete.
  std::span<const std::uint8_t> body(std::span<const std::uint8_t> buffered) const {
    return buffered.subspan(header_size, remaining_length);
  }
};

// Reads the fixed header at the start of `buffered`. Fails with Malformed
// Packet when the remaining length runs past four bytes, and with Packet too
// large when the packet's total size exceeds `max_packet_size`, which is known
// as soon as the fixed header is, before the body has arrived. Does not look
// at the packet type or flags (decode does).
std::expected<FrameHeader, DecodeError> peek_frame(std::span<const std::uint8_t> buffered,
                                                   std::uint32_t max_packet_size);

}  // namespace mqtt::codec
