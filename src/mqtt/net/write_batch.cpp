#include "mqtt/net/write_batch.hpp"

#include "mqtt/codec/encode.hpp"
#include "mqtt/net/transport.hpp"

namespace mqtt::net {

bool WriteBatch::queue(const codec::Packet& packet, codec::Version version) {
  if (!codec::encode(packet, version, control_)) return false;
  if (std::holds_alternative<codec::Pubrec>(packet) || std::holds_alternative<codec::Pubrel>(packet)) {
    control_answered_ = true;
  }
  return true;
}

void WriteBatch::begin() {
  outgoing_.clear();
  bytes_.clear();
  pieces_.clear();
  buffers_.clear();
  deliveries_ = false;
  answered_ = control_answered_;
  control_answered_ = false;
  bytes_.swap(control_);  // control packets first
}

std::size_t WriteBatch::encode_outgoing(codec::Version version) {
  std::size_t failed = 0;
  deliveries_ = !outgoing_.empty();
  for (const engine::Outgoing& outgoing : outgoing_) add(outgoing, version, failed);
  return failed;
}

void WriteBatch::add(const engine::Outgoing& outgoing, codec::Version version, std::size_t& failed) {
  if (outgoing.kind == engine::Outgoing::Kind::pubrel) {
    if (!codec::encode(codec::Pubrel{outgoing.packet_id, codec::ReasonCode::success, {}}, version, bytes_)) ++failed;
    answered_ = true;
    return;
  }
  if (outgoing.qos != codec::QoS::at_most_once) answered_ = true;
  const codec::Publish& publish = outgoing.message->publish;
  if (!codec::encode_publish_head(publish, outgoing.delivery(), version, bytes_)) {
    ++failed;
    return;
  }
  const codec::Payload& payload = publish.payload;
  if (payload.size() <= inline_payload_limit) {
    bytes_.insert(bytes_.end(), payload.data(), payload.data() + payload.size());
  } else {
    pieces_.push_back(Piece{bytes_.size(), payload.data(), payload.size()});
  }
}

bool WriteBatch::seal() {
  if (bytes_.empty() && pieces_.empty()) return false;
  std::size_t start = 0;
  for (const Piece& piece : pieces_) {
    if (piece.offset > start) buffers_.emplace_back(bytes_.data() + start, piece.offset - start);
    buffers_.emplace_back(piece.data, piece.size);
    start = piece.offset;
  }
  if (bytes_.size() > start) buffers_.emplace_back(bytes_.data() + start, bytes_.size() - start);
  return true;
}

std::size_t WriteBatch::bytes_left() const { return boost::asio::buffer_size(buffers_); }

void WriteBatch::consume(std::size_t n) { drop_written(buffers_, n); }

}  // namespace mqtt::net
