#pragma once
// One client connection: the socket, the protocol state machine and the
// session it is attached to. Everything runs on the connection's loop: one
// coroutine reads and handles what has arrived and, at the end, does the
// end-of-connection work; writes are started from there and from wake-ups by
// the session (one gather write at a time: control packets first, then the
// session's deliveries); a watch on the listener's timer wheel looks after the
// handshake, keep-alive and send time-outs. A reader that has handled a
// batch of packets without waiting lets the other connections on its loop go
// first. A busy connection keeps its reader and its buffers while it waits
// for input in Asio; one that has read nothing for a second is parked and
// holds no coroutine and no read or write buffer: only a place in its loop's
// parking lot and its watch.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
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
#include "mqtt/net/loops.hpp"
#include "mqtt/net/parking_lot.hpp"
#include "mqtt/net/read_buffer.hpp"
#include "mqtt/net/stamp.hpp"
#include "mqtt/net/watchdogs.hpp"

namespace mqtt::net {

class Connection final : public engine::SessionOwner,
                         public std::enable_shared_from_this<Connection>,
                         public Watchdogs::Watch {
 public:
  // The socket's loop runs one handler at a time (an io_context run by one
  // thread): the connection's handlers need no strand.
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;

  // Takes over an accepted socket from `remote`, already counted against the
  // listener's caps (in all and for its address) as open and handshaking;
  // the connection gives the counts back as it ends.
  Connection(std::shared_ptr<ListenerState> listener, Socket socket, const boost::asio::ip::tcp::endpoint& remote);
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

 private:
  struct Piece {
    std::size_t offset;  // where in wbuf the external bytes go
    const std::uint8_t* data;
    std::size_t size;
  };

  // Writing: control collects packets between writes; a write is wbuf
  // (control packets, PUBLISH heads, small payloads) with large payloads
  // spliced in by reference, kept alive by outgoing until written. Made on
  // first use and dropped while the connection is quiet.
  struct Writes {
    std::vector<std::uint8_t> control;
    std::vector<std::uint8_t> wbuf;
    std::vector<Piece> pieces;
    std::vector<boost::asio::const_buffer> buffers;
    std::vector<engine::Outgoing> outgoing;
    // Subscribers given a single delivery by the PUBLISH packets of this
    // read: written to on this thread before this connection's own write.
    std::vector<std::shared_ptr<Connection>> woken;
    bool deliveries = false;  // the last batch carried session deliveries
  };

  // The reader: handles what arrives until the connection parks (a new
  // reader starts when it is taken back) or ends, when it does the
  // end-of-connection work.
  static boost::asio::awaitable<void> read_packets(std::shared_ptr<Connection> self);
  void spawn_reader();
  // Reads and handles packets, waiting for more in Asio between reads, until
  // the connection parks (true) or must end (false).
  boost::asio::awaitable<bool> read_until_parked();
  // A CONNECT, PUBLISH or SUBSCRIBE: packets that may wait for a hook.
  boost::asio::awaitable<bool> handle_frame(std::uint8_t first_byte, std::span<const std::uint8_t> body);
  // Decodes a packet of a connected client; nullopt, the connection closing,
  // when it is malformed or one a client may not send.
  std::optional<codec::Packet> decode_packet(std::uint8_t first_byte, std::span<const std::uint8_t> body);
  // A packet that waits for nothing: acknowledgements, UNSUBSCRIBE, PINGREQ,
  // DISCONNECT. False when the connection ends.
  bool on_packet(codec::Packet& packet);
  boost::asio::awaitable<bool> handshake(std::uint8_t first_byte, std::span<const std::uint8_t> body);
  // Attaches the session, first ending a connection that holds it; `admit`
  // is the authentication hook's last word, asked as the session is attached.
  boost::asio::awaitable<bool> open_session(std::function<bool()> admit);
  boost::asio::awaitable<bool> on_publish(codec::Publish& publish);
  boost::asio::awaitable<bool> on_subscribe(const codec::Subscribe& subscribe);
  void on_unsubscribe(const codec::Unsubscribe& unsubscribe);
  void on_pubrec(const codec::Pubrec& pubrec);
  boost::asio::awaitable<void> finish();
  // The connection as the hooks see it.
  ConnectionInfo info() const;
  Context& context() const { return *listener_->context; }
  const ListenerSettings& settings() const { return listener_->settings; }
  // Reports a bound the client met, which ends its connection.
  void warn_bound(engine::Warnings::Kind kind);
  // The connection no longer counts against the listener's limits; once.
  void leave_listener();
  // The connection no longer counts as handshaking; once.
  void end_handshake();

  // Queues a control packet (encoded in `version`); written by the next flush.
  void send(const codec::Packet& packet, codec::Version version);
  void send(const codec::Packet& packet) { send(packet, protocol_.version()); }
  // Writes what is waiting, unless a write is under way: at once as far as
  // the socket takes it, the rest by an asynchronous write.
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
  void encode_outgoing(Writes& w, const engine::Outgoing& outgoing);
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
  // As the socket's write_some, also while the socket is parked.
  std::size_t write_some(const std::vector<boost::asio::const_buffer>& buffers, boost::system::error_code& ec);
  void make_room_for(std::size_t frame_size);
  void arm_watchdog(engine::Clock::time_point at);
  void on_watchdog();

  // Kept small, since an idle connection is mostly this object: its
  // context, settings and watchdogs are the listener's, and the fields are
  // ordered by alignment, eight-byte ones first, so that none pads.
  std::shared_ptr<ListenerState> listener_;
  Socket socket_;
  const ConnectionId id_;
  engine::Protocol protocol_;
  std::shared_ptr<engine::Session> session_;
  std::unique_ptr<HookParameter> publish_param_;  // reused for every PUBLISH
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
  bool superuser_ : 1 = false;
  bool admitted_ : 1 = false;
  bool handshaking_ : 1 = true;
  bool counted_ : 1 = true;  // against the listener's limits
  bool read_filled_ : 1 = false;
  bool wait_failed_ : 1 = false;
  bool reader_waiting_ : 1 = false;     // for input, with nothing half read
  bool park_when_waiting_ : 1 = false;  // the next wait for input parks (after the handshake, or quiet)
  bool session_ready_ : 1 = false;      // the session may have deliveries to take
  bool writing_ : 1 = false;
  bool write_failed_ : 1 = false;
  bool closing_ : 1 = false;
  bool reader_done_ : 1 = false;
  bool socket_closed_ : 1 = false;
};

}  // namespace mqtt::net
