#pragma once
// What a connection writes in one go: the control packets queued since the
// last write, then deliveries taken from its session. Small bytes are
// gathered into one buffer; payloads over a kilobyte are spliced in by
// reference to the message that holds them, which the batch keeps alive
// until it is written. The result is a list of buffers for one gather write.

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mqtt/codec/packets.hpp"
#include "mqtt/codec/version.hpp"
#include "mqtt/engine/session.hpp"

namespace mqtt::net {

class WriteBatch {
 public:
  // Payloads up to this size are copied next to their PUBLISH head: cheaper
  // than one more buffer. Larger ones are written from the message.
  static constexpr std::size_t inline_payload_limit = 1024;

  // Queues a control packet for the next batch; false, nothing queued, when
  // it cannot be encoded.
  bool queue(const codec::Packet& packet, codec::Version version);
  bool has_queued() const { return !control_.empty(); }

  // Starts a batch with the queued control packets; deliveries go in with
  // add() until seal().
  void begin();
  // The list the session fills with deliveries; add() them once taken.
  std::vector<engine::Outgoing>& outgoing() { return outgoing_; }
  // Encodes the deliveries in outgoing(); returns how many could not be
  // encoded (and are left out).
  std::size_t encode_outgoing(codec::Version version);
  // Ends the batch: false when there is nothing to write.
  bool seal();

  // What is left to write of the sealed batch.
  std::vector<boost::asio::const_buffer>& buffers() { return buffers_; }
  std::size_t bytes_left() const;
  // `n` bytes of the batch have been written.
  void consume(std::size_t n);
  // Whether the last batch carried session deliveries, written or not.
  bool carried_deliveries() const { return deliveries_; }
  // Whether the peer answers a packet of the sealed batch (a QoS 1 or 2
  // PUBLISH, a PUBREC, a PUBREL): its answer then carries the
  // acknowledgement of the batch's last segment.
  bool expects_answer() const { return answered_; }
  // The batch is written: the messages it referred to can go.
  void written() { outgoing_.clear(); }
  // Drops what the batch refers to without writing it (the socket is gone).
  void drop() { outgoing_.clear(); }

 private:
  struct Piece {
    std::size_t offset;  // where in bytes_ the referenced payload goes
    const std::uint8_t* data;
    std::size_t size;
  };

  void add(const engine::Outgoing& outgoing, codec::Version version, std::size_t& failed);

  std::vector<std::uint8_t> control_;
  std::vector<std::uint8_t> bytes_;
  std::vector<Piece> pieces_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::vector<engine::Outgoing> outgoing_;
  bool deliveries_ = false;
  bool answered_ = false;
  bool control_answered_ = false;  // of the queued control packets
};

}  // namespace mqtt::net
