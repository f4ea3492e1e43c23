/*
 * Keeps received bytes in one growing buffer, where begin_ and end_ mark the part not yet handed
 * out. A caller fills room(), reports the count with commit(), then calls next() until it returns
 * nothing; feed() does the first two for bytes already in memory.
 */
#include "ws_load/packet_splitter.hpp"

#include <algorithm>
#include <cstring>

#include "mqtt/codec/frame.hpp"

namespace zarnic::mqtt_ws_load {

PacketSplitter::PacketSplitter(std::uint32_t max_packet_size)
    : max_packet_size_(max_packet_size), buffer_(16 * min_room) {}

std::span<std::uint8_t> PacketSplitter::room() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buffer_.size() - end_ < min_room && begin_ > 0) {
    // The part of a packet still to come goes to the front, so that the
    // buffer grows only for packets larger than itself.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // With 65,000 of 65,536 bytes used and begin_ at 0, only 536 are free, so the size doubles to
  // 131,072.
  if (buffer_.size() - end_ < min_room) buffer_.resize(std::max(buffer_.size() * 2, end_ + min_room));
  return std::span<std::uint8_t>(buffer_).subspan(end_);
}

void PacketSplitter::commit(std::size_t n) { end_ += std::min(n, buffer_.size() - end_); }

void PacketSplitter::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::span<std::uint8_t> into = room();
    const std::size_t n = std::min(into.size(), bytes.size());
    std::memcpy(into.data(), bytes.data(), n);
    commit(n);
    bytes = bytes.subspan(n);
  }
}

std::expected<std::optional<RawPacket>, mqtt::codec::DecodeError> PacketSplitter::next() {
  const std::span<const std::uint8_t> buffered(buffer_.data() + begin_, end_ - begin_);
  const auto frame = mqtt::codec::peek_frame(buffered, max_packet_size_);
  if (!frame) return std::unexpected(frame.error());
  if (!frame->complete) return std::nullopt;
  // Only the index moves; the body still points into buffer_, which is why a later room() can
  // invalidate it.
  begin_ += frame->total_size();
  return RawPacket{frame->first_byte, frame->body(buffered)};
}

}  // namespace zarnic::mqtt_ws_load
