#pragma once
// One client connection: the socket, the protocol state machine and the
// session it is attached to. Three coroutines share its strand: the reader
// (which also runs the handlers and the end-of-connection work), the writer
// (one gather write per wake-up, control packets first, then the session's
// deliveries) and a watchdog (handshake, keep-alive and send time-outs).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mqtt/engine/context.hpp"
#include "mqtt/engine/event.hpp"
#include "mqtt/engine/protocol.hpp"
#include "mqtt/engine/session.hpp"
#include "mqtt/engine/session_owner.hpp"
#include "mqtt/net/listener.hpp"

namespace mqtt::net {

class Connection final : public engine::SessionOwner, public std::enable_shared_from_this<Connection> {
 public:
  // `socket` must use a strand of its own as executor.
  Connection(std::shared_ptr<Context> context, std::shared_ptr<ListenerState> listener,
             boost::asio::ip::tcp::socket socket);
  ~Connection() override;

  // Serves the connection until it ends; it keeps itself alive meanwhile.
  static void start(const std::shared_ptr<Connection>& connection);

  ConnectionId connection_id() const override { return id_; }
  void notify() override;
  void close(std::optional<codec::ReasonCode> reason) override;
  boost::asio::awaitable<void> wait_ended() override;

 private:
  struct Piece {
    std::size_t offset;  // where in wbuf_ the external bytes go
    const std::uint8_t* data;
    std::size_t size;
  };

  static boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);
  static boost::asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);
  static boost::asio::awaitable<void> watchdog(std::shared_ptr<Connection> self);

  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<bool> handle_frame(std::uint8_t first_byte, std::span<const std::uint8_t> body);
  boost::asio::awaitable<bool> handshake(std::uint8_t first_byte, std::span<const std::uint8_t> body);
  boost::asio::awaitable<bool> open_session();
  boost::asio::awaitable<bool> on_publish(codec::Publish& publish);
  boost::asio::awaitable<bool> on_subscribe(const codec::Subscribe& subscribe);
  void on_unsubscribe(const codec::Unsubscribe& unsubscribe);
  void on_pubrec(const codec::Pubrec& pubrec);
  boost::asio::awaitable<void> finish();

  // Queues a control packet for the writer (encoded in `version`).
  void send(const codec::Packet& packet, codec::Version version);
  void send(const codec::Packet& packet) { send(packet, protocol_.version()); }
  // Stops reading and lets the writer flush, after a DISCONNECT with
  // `reason` when the protocol calls for one.
  void begin_close(std::optional<codec::ReasonCode> reason);
  // Closes the socket at once: a time-out or a failed write.
  void abort();
  void wake_writer();
  bool prepare_batch();
  void encode_outgoing(const engine::Outgoing& outgoing);
  void make_room_for(std::size_t frame_size);

  std::shared_ptr<Context> context_;
  std::shared_ptr<ListenerState> listener_;
  const ListenerSettings& settings_;
  boost::asio::ip::tcp::socket socket_;
  const ConnectionId id_;
  engine::Protocol protocol_;
  ConnectionInfo info_;
  std::shared_ptr<engine::Session> session_;
  HookParameter publish_param_;  // reused for every PUBLISH
  bool superuser_ = false;
  bool admitted_ = false;
  bool handshaking_ = true;

  // Reading.
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  boost::asio::cancellation_signal read_cancel_;

  // Writing: control_ collects packets between batches; a batch is wbuf_
  // (control packets, PUBLISH heads, small payloads) with large payloads
  // spliced in by reference, kept alive by outgoing_ until written.
  std::vector<std::uint8_t> control_;
  std::vector<std::uint8_t> wbuf_;
  std::vector<Piece> pieces_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::vector<engine::Outgoing> outgoing_;
  boost::asio::steady_timer wake_timer_;
  bool writer_waiting_ = false;
  bool writing_ = false;
  bool writer_done_ = false;
  engine::Event writer_exit_;

  // Time-outs.
  boost::asio::steady_timer watchdog_timer_;
  engine::Clock::time_point accepted_at_;
  engine::Clock::time_point last_read_at_;
  engine::Clock::time_point last_packet_at_;
  engine::Clock::time_point write_started_;
  engine::Clock::time_point closing_since_;
  bool closing_ = false;
  bool finished_ = false;

  engine::Event ended_;
};

}  // namespace mqtt::net
