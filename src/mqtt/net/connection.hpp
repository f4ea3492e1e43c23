#pragma once
// One client connection: its transport, the client's protocol state and the
// session it is attached to. Everything runs on the connection's loop: one
// coroutine reads, hands each packet to its flow (flows.hpp) and, at the end,
// does the end-of-connection work; writes are started from there and from
// wake-ups by the session (one gather write at a time: control packets
// first, then the session's deliveries); a watch on the listener's timer
// wheel looks after the handshake, keep-alive and send time-outs. A reader
// that has handled a batch of packets without waiting lets the other
// connections on its loop go first. A busy connection keeps its reader and
// its buffers while it waits for input in Asio; one that has read nothing
// for a second is parked, when its transport allows, and holds no coroutine
// and no read or write buffer: only a place in its loop's parking lot and
// its watch.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mqtt/engine/context.hpp"
#include "mqtt/engine/event.hpp"
#include "mqtt/engine/session_owner.hpp"
#include "mqtt/net/link.hpp"
#include "mqtt/net/listener.hpp"
#include "mqtt/net/parking_lot.hpp"
#include "mqtt/net/read_buffer.hpp"
#include "mqtt/net/stamp.hpp"
#include "mqtt/net/transport.hpp"
#include "mqtt/net/watchdogs.hpp"
#include "mqtt/net/write_batch.hpp"

namespace mqtt::net {

class Connection : public engine::SessionOwner,
                   public std::enable_shared_from_this<Connection>,
                   public Watchdogs::Watch {
 public:
  ~Connection() override;

  // Serves the connection until it ends; it keeps itself alive meanwhile.
  static void start(const std::shared_ptr<Connection>& connection);

  ConnectionId connection_id() const override { return id_; }
  void notify() override;
  void notify_continuation() override;
  void close(std::optional<codec::ReasonCode> reason) override;
  boost::asio::awaitable<void> wait_ended() override;

  // The watchdog's deadline has come: looks at the time-outs on the
  // connection's loop. Thread-safe.
  void watchdog_due();

  // Where the connection is parked, if it is; for its loop's parking lot.
  ParkingTicket& parking_ticket() { return ticket_; }
  // Input has come for the parked connection: takes its socket back from the
  // parking lot and reads.
  void on_parked_input() { unpark(); }

 protected:
  // The connection of an accepted socket from `remote`, already counted
  // against the listener's caps (in all and for its address) as open and
  // handshaking; it gives the counts back as it ends.
  Connection(std::shared_ptr<ListenerState> listener, const boost::asio::ip::tcp::endpoint& remote);

  // The transport's operations (transport.hpp), on the transport the
  // connection holds; write_some goes to the parked descriptor while parked.
  virtual Socket& socket() = 0;
  virtual std::string_view transport_name() const = 0;
  virtual boost::asio::awaitable<boost::system::error_code> open_transport(std::string& detail) = 0;
  virtual std::size_t read_some(std::span<std::uint8_t> into, boost::system::error_code& ec) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> wait_readable() = 0;
  virtual std::size_t write_some(ConstBuffers buffers, boost::system::error_code& ec) = 0;
  virtual void async_write(ConstBuffers buffers, WriteDone done) = 0;
  virtual bool can_park() const = 0;
  virtual void goodbye() = 0;
  // Whether the peer answers a packet of the batch about to be written.
  virtual void expect_answer(bool answered) = 0;

 private:
  // What is written and to be written. Made on first use and dropped while
  // the connection is quiet.
  struct Writes {
    WriteBatch batch;
    // Subscribers given a single delivery by the PUBLISH packets of this
    // read: written to on this thread before this connection's own write.
    std::vector<std::shared_ptr<Connection>> woken;
  };

  // The connection as its flows see it (a Link), made by each run of the
  // reader: an idle connection carries no Link of its own.
  class FlowLink;

  Context& context() { return *listener_->context; }
  const ListenerSettings& settings() const { return listener_->settings; }
  ConnectionInfo info() const;
  // Queues a control packet (encoded in `version`); written by the next flush.
  void send(const codec::Packet& packet, codec::Version version);
  void send(const codec::Packet& packet) { send(packet, peer_.protocol.version()); }
  // The session is attached and its CONNACK queued: from the handshake
  // deadline to keep-alive.
  void on_admitted();
  // Routes a message the client published.
  Registry::Published publish(const engine::MessagePtr& message, bool refuse_over_retained_bound);

  LoopExecutor executor() { return socket().get_executor(); }
  // Whether the connection opens with a WebSocket upgrade.
  bool upgrades() const;

  // The reader: opens the transport, then handles what arrives until the
  // connection parks (a new reader starts when it is taken back) or ends,
  // when it does the end-of-connection work.
  static boost::asio::awaitable<void> read_packets(std::shared_ptr<Connection> self);
  void spawn_reader();
  // Reports what a connection coroutine let escape, at ERROR.
  void report_escape(std::string_view where, std::exception_ptr fault) const;
  // Reads and handles packets, waiting for more between reads, until the
  // connection parks (true) or must end (false).
  boost::asio::awaitable<bool> read_until_parked();
  // Acts on what a flow decided; false when the connection ends.
  bool carry_out(const Outcome& outcome);
  boost::asio::awaitable<void> finish();
  // The connection no longer counts against the listener's limits; once.
  void leave_listener();
  // The connection no longer counts as handshaking; once.
  void end_handshake();

  // Writes what is waiting, unless a write is under way: at once as far as
  // the transport takes it, the rest by an asynchronous write.
  void flush();
  // Writes to the subscribers collected in Writes::woken: on this thread
  // those of this loop, the others' on theirs.
  void wake_collected();
  // The session has deliveries: writes them unless a write is under way.
  void wake();
  // What follows the end of the last write: closing, or giving back idle
  // buffers.
  void after_writes();
  void on_written(const boost::system::error_code& ec);
  bool prepare_batch();
  Writes& writes();
  // Drops the write buffers when nothing is being or waits to be written
  // and the last batch carried no deliveries.
  void release_idle_writes();
  // Gives back the read buffer when it holds nothing, and idle write buffers.
  void release_buffers();
  // Lets a connection waiting in Asio keep its buffers: the watchdog looks
  // again within the quiet spell after which they go.
  void keep_buffers_while_busy();
  // Stops reading and lets the writer flush, after a DISCONNECT with
  // `reason` when the protocol calls for one.
  void begin_close(std::optional<codec::ReasonCode> reason);
  // Ends the wait for input of a closing connection once no write is under
  // way (cancelling the socket's operations would also cancel a write).
  void stop_reading();
  // Closes the socket at once: a time-out or a failed write.
  void abort();
  void close_socket();
  // Parks a quiet connection instead of arming a wait for input: its socket
  // leaves Asio's reactor for the loop's parking lot. False when it stays.
  bool park();
  // Takes the socket back from the parking lot into Asio and starts a reader.
  void unpark();
  void make_room_for(std::size_t frame_size);
  void arm_watchdog(engine::Clock::time_point at);
  void on_watchdog();

  // Kept small, since an idle connection is mostly this object: its
  // context, settings and watchdogs are the listener's, and the fields are
  // ordered by alignment, eight-byte ones first, so that none pads.
  std::shared_ptr<ListenerState> listener_;
  const ConnectionId id_;
  Peer peer_;
  std::unique_ptr<Writes> writes_;
  ReadBuffer rbuf_;
  engine::Clock::time_point watchdog_at_ = engine::Clock::time_point::max();
  // The waiters' event (null until a first waiter makes it), with the low
  // bit set once the connection has ended.
  std::atomic<std::uintptr_t> ended_{0};

  boost::asio::ip::tcp::endpoint remote_;
  ParkingTicket ticket_;

  // Reading: the bytes of rbuf_ not yet handled, and the last read's size.
  std::uint32_t rpos_ = 0;
  std::uint32_t rend_ = 0;
  std::uint32_t last_read_ = 0;

  // Time-outs.
  Stamp accepted_at_;
  Stamp last_read_at_;
  Stamp last_packet_at_;
  Stamp write_started_;
  Stamp closing_since_;

  // Flags, all used on the connection's loop only: bits suffice.
  bool handshaking_ : 1 = true;
  bool counted_ : 1 = true;  // against the listener's limits
  bool opened_ : 1 = false;  // the transport's opening work is done
  bool read_filled_ : 1 = false;
  bool wait_failed_ : 1 = false;
  bool reader_waiting_ : 1 = false;     // for input, with nothing half read
  bool park_when_waiting_ : 1 = false;  // the next wait for input parks (after the handshake, or quiet)
  bool writing_ : 1 = false;
  bool write_failed_ : 1 = false;
  bool closing_ : 1 = false;
  bool reader_done_ : 1 = false;
  bool socket_closed_ : 1 = false;
};

// A connection over a transport of type T (transport.hpp), held in the same
// allocation.
template <class T>
class ConnectionOver final : public Connection {
 public:
  template <class... Args>
  ConnectionOver(std::shared_ptr<ListenerState> listener, const boost::asio::ip::tcp::endpoint& remote,
                 Args&&... transport_args)
      : Connection(std::move(listener), remote), transport_(std::forward<Args>(transport_args)...) {}

 private:
  Socket& socket() override { return transport_.socket(); }
  std::string_view transport_name() const override { return transport_.name(); }
  boost::asio::awaitable<boost::system::error_code> open_transport(std::string& detail) override {
    return transport_.open(detail);
  }
  std::size_t read_some(std::span<std::uint8_t> into, boost::system::error_code& ec) override {
    return transport_.read_some(into, ec);
  }
  boost::asio::awaitable<boost::system::error_code> wait_readable() override { return transport_.wait_readable(); }
  std::size_t write_some(ConstBuffers buffers, boost::system::error_code& ec) override {
    const ParkingTicket& ticket = parking_ticket();
    return ticket.parked() ? transport_.write_parked(ticket.fd, buffers, ec) : transport_.write_some(buffers, ec);
  }
  void async_write(ConstBuffers buffers, WriteDone done) override { transport_.async_write(buffers, std::move(done)); }
  bool can_park() const override { return transport_.can_park(); }
  void goodbye() override { transport_.goodbye(); }
  void expect_answer(bool answered) override {
    if constexpr (requires { transport_.expect_answer(answered); }) transport_.expect_answer(answered);
  }

  T transport_;
};

}  // namespace mqtt::net
