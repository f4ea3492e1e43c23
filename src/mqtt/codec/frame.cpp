#include "mqtt/codec/frame.hpp"

namespace mqtt::codec {

std::expected<FrameHeader, DecodeError> peek_frame(std::span<const std::uint8_t> buffered,
                                                   std::uint32_t max_packet_size) {
  FrameHeader frame;
  if (buffered.empty()) return frame;
  std::uint32_t length = 0;
  for (std::size_t i = 1; i <= 4; ++i) {
    if (i >= buffered.size()) return frame;
    const std::uint8_t byte = buffered[i];
    length |= std::uint32_t{byte & 0x7Fu} << (7 * (i - 1));
    if ((byte & 0x80) != 0) continue;
    frame.first_byte = buffered[0];
    frame.header_size = static_cast<std::uint8_t>(i + 1);
    frame.remaining_length = length;
    if (frame.total_size() > max_packet_size) {
      return std::unexpected(
          DecodeError{ReasonCode::packet_too_large, "packet larger than the maximum packet size"});
    }
    frame.complete = buffered.size() >= frame.total_size();
    return frame;
  }
  return std::unexpected(
      DecodeError{ReasonCode::malformed_packet, "remaining length longer than four bytes"});
}

}  // namespace mqtt::codec
