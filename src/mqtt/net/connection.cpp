#include "mqtt/net/connection.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <unistd.h>
#include <utility>
#include <variant>

#include "mqtt/codec/frame.hpp"
#include "mqtt/net/deadlines.hpp"
#include "mqtt/net/flows.hpp"

namespace mqtt::net {

namespace asio = boost::asio;
using codec::ReasonCode;
using engine::Clock;

namespace {

// Deliveries taken from the session per write.
constexpr std::size_t batch_items = 512;
// An idle connection keeps this much read buffer; a busy one grows it up to
// max_read_buffer to take in many packets per read.
constexpr std::size_t idle_read_buffer = 512;
constexpr std::size_t max_read_buffer = 64 * 1024;
// A client whose packets all complete without waiting would keep its loop
// for as long as it sends: after this many packets, or this many bytes of
// them, its reader lets the others on the loop go first. One post per batch
// is a small share of what the batch costs.
constexpr std::uint32_t fair_share_packets = 64;
constexpr std::size_t fair_share_bytes = 256 * 1024;

std::string address_text(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// The connection routing a PUBLISH on this thread, while it does: a single
// subscriber woken then is written to by this thread once the packets of the
// read are handled, before the publisher's acknowledgements.
thread_local Connection* routing_publisher = nullptr;

}  // namespace

Connection::Connection(std::shared_ptr<ListenerState> listener, const asio::ip::tcp::endpoint& remote)
    : listener_(std::move(listener)),
      id_(listener_->context->next_connection_id()),
      peer_(listener_->settings, id_),
      remote_(remote) {
  accepted_at_ = last_read_at_ = last_packet_at_ = Stamp(Clock::now());
}

Connection::~Connection() {
  leave_listener();  // a connection that never ran, or whose loop went away
  listener_->watchdogs->cancel(*this);
  delete reinterpret_cast<engine::Event*>(ended_.load(std::memory_order_acquire) & ~std::uintptr_t{1});
  if (ticket_.fd >= 0) ::close(ticket_.fd);  // parked when its loop went away
}

ConnectionInfo Connection::info() const {
  ConnectionInfo info;
  info.id = id_;
  if (peer_.session) {
    info.client_id = peer_.session->client_id();
  } else if (peer_.protocol.phase() == engine::Protocol::Phase::authenticating) {
    info.client_id = peer_.protocol.client_id();
  }
  info.remote_address = address_text(remote_);
  info.version = peer_.protocol.version();
  return info;
}

void Connection::report_escape(std::string_view where, std::exception_ptr fault) const {
  listener_->context->report_fault(fmt::format("connection {} from {}: {}", id_, address_text(remote_), where), fault);
}

void Connection::leave_listener() {
  if (!counted_) return;
  counted_ = false;
  // One lock of the address's shard for both counts.
  if (listener_->addresses.enabled()) listener_->addresses.leave(address_key(remote_.address()), handshaking_);
  if (handshaking_) listener_->handshaking.fetch_sub(1, std::memory_order_relaxed);
  handshaking_ = false;
  listener_->connections.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::end_handshake() {
  if (!handshaking_) return;
  handshaking_ = false;
  listener_->handshaking.fetch_sub(1, std::memory_order_relaxed);
  if (listener_->addresses.enabled()) listener_->addresses.end_handshake(address_key(remote_.address()));
}

bool Connection::upgrades() const {
  const ListenerSettings::Transport transport = listener_->settings.transport;
  return transport == ListenerSettings::Transport::websocket || transport == ListenerSettings::Transport::websocket_tls;
}

void Connection::start(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  // Accepted and last read just now: the earliest of the opening time-outs.
  const Clock::time_point now = Clock::now();
  ConnectionActivity opening;
  opening.upgrading = c.upgrades();
  c.arm_watchdog(check_deadlines(opening, ConnectionTimes{now, now, now, now, now}, c.settings(), now).next);
  c.spawn_reader();
}

void Connection::spawn_reader() {
  asio::co_spawn(executor(), read_packets(shared_from_this()),
                 [self = shared_from_this()](std::exception_ptr fault) { self->report_escape("reader", fault); });
}

void Connection::notify() {
  // Posted, not dispatched: running the write on the publisher's thread
  // would save a wake-up but serialise a fan-out on one core.
  asio::post(executor(), [self = shared_from_this()] { self->wake(); });
}

void Connection::notify_continuation() {
  if (routing_publisher != nullptr) {
    routing_publisher->writes().woken.push_back(shared_from_this());
    return;
  }
  asio::defer(executor(), [self = shared_from_this()] { self->wake(); });
}

void Connection::close(std::optional<ReasonCode> reason) {
  asio::post(executor(), [self = shared_from_this(), reason] { self->begin_close(reason); });
}

asio::awaitable<void> Connection::wait_ended() {
  // The event is made by the first waiter: most connections end unwatched.
  std::uintptr_t state = ended_.load(std::memory_order_acquire);
  if (state == 0) {
    auto fresh = std::make_unique<engine::Event>();
    const auto made = reinterpret_cast<std::uintptr_t>(fresh.get());
    if (ended_.compare_exchange_strong(state, made, std::memory_order_acq_rel)) {
      fresh.release();
      state = made;
    }
  }
  if ((state & 1) != 0) co_return;
  co_await reinterpret_cast<engine::Event*>(state)->wait();
}

void Connection::watchdog_due() {
  asio::post(executor(), [self = shared_from_this()] { self->on_watchdog(); });
}

// -- Link ---------------------------------------------------------------------

class Connection::FlowLink final : public Link {
 public:
  explicit FlowLink(Connection& connection) : c_(connection) {}

  Context& context() override { return c_.context(); }
  const ListenerSettings& settings() const override { return c_.settings(); }
  Peer& peer() override { return c_.peer_; }
  ConnectionInfo info() const override { return c_.info(); }
  void send(const codec::Packet& packet, codec::Version version) override { c_.send(packet, version); }
  bool closing() const override { return c_.closing_; }
  std::shared_ptr<engine::SessionOwner> owner() override { return c_.shared_from_this(); }
  void on_admitted() override { c_.on_admitted(); }
  Registry::Published publish(const engine::MessagePtr& message, bool refuse_over_retained_bound) override {
    return c_.publish(message, refuse_over_retained_bound);
  }

 private:
  Connection& c_;
};

void Connection::send(const codec::Packet& packet, codec::Version version) {
  if (!writes().batch.queue(packet, version)) {
    listener_->context->report_fault(fmt::format("connection {} from {}: a packet of type {} could not be encoded",
                                                 id_, address_text(remote_),
                                                 static_cast<int>(codec::packet_type(packet))));
  }
}

void Connection::on_admitted() {
  end_handshake();
  // From the handshake deadline to keep-alive.
  if (const auto keep_alive = peer_.protocol.keep_alive_timeout(); keep_alive.count() > 0) {
    arm_watchdog(last_packet_at_.at(Clock::now()) + keep_alive);
  } else {
    watchdog_at_ = Clock::time_point::max();
    listener_->watchdogs->cancel(*this);
  }
  park_when_waiting_ = true;
}

Registry::Published Connection::publish(const engine::MessagePtr& message, bool refuse_over_retained_bound) {
  // Nothing is awaited while routing_publisher is set.
  Connection* outer = std::exchange(routing_publisher, this);
  const Registry::Published published =
      context().registry().publish(message, peer_.session->id(), nullptr, {}, refuse_over_retained_bound);
  routing_publisher = outer;
  return published;
}

// -- Lifecycle ----------------------------------------------------------------

asio::awaitable<void> Connection::read_packets(std::shared_ptr<Connection> self) {
  Connection& c = *self;
  c.reader_waiting_ = false;
  bool parked = false;
  if (!c.opened_ && !c.closing_) {
    std::string detail;
    const boost::system::error_code failed = co_await c.open_transport(detail);
    if (failed) {
      c.wait_failed_ = true;
      if (!detail.empty()) {
        c.context().log(LogLevel::debug, fmt::format("connection {} from {}: {} opening failed: {}", c.id_,
                                                     address_text(c.remote_), c.transport_name(), detail));
      }
    }
    c.opened_ = true;
  }
  if (!c.wait_failed_ && !c.closing_) {
    try {
      parked = co_await c.read_until_parked();
    } catch (const std::exception&) {
      // Ends the connection like a network error: the engine's own faults
      // are reported where they happen; this is memory running out, say.
      c.report_escape("reading", std::current_exception());
    }
  }
  c.wake_collected();  // what the last packets published, however the run ended
  if (parked) co_return;
  c.reader_done_ = true;
  co_await c.finish();
}

asio::awaitable<void> Connection::finish() {
  leave_listener();
  try {
    begin_close(std::nullopt);
    // A write under way finishes first (a DISCONNECT may be in it); the
    // writer closes the socket after it, the watchdog if it hangs.
    if (!writing_) close_socket();
    if (peer_.admitted) {
      engine::Protocol& protocol = peer_.protocol;
      const ConnectionInfo about = info();
      std::optional<engine::PendingWill> will;
      std::optional<std::string> will_topic;
      if (std::optional<codec::Will> w = protocol.take_will()) {
        if (protocol.will_delay().count() > 0) will_topic = w->topic;
        will = engine::PendingWill{std::move(*w), about, Clock::now() + protocol.will_delay(), peer_.superuser};
      }
      peer_.session->set_expiry(protocol.session_expiry());
      std::vector<std::uint16_t> inbound = protocol.release_inbound_qos2();
      std::shared_ptr<engine::Session> session = std::move(peer_.session);
      const bool held =
          co_await context().registry().release(std::move(session), id_, std::move(inbound), std::move(will));
      if (context().hooks().has(HookType::client_disconnected)) {
        HookParameter param = DisconnectedParam{about, held ? std::move(will_topic) : std::nullopt};
        co_await context().hooks().dispatch(HookType::client_disconnected, param);
      }
    }
  } catch (const std::exception&) {
    // The end-of-connection work is best effort; waiters must still be woken.
    report_escape("ending", std::current_exception());
  }
  // A waiter's event lives on until the connection is destroyed: a waiter
  // may be about to wait on it.
  const std::uintptr_t event = ended_.fetch_or(1, std::memory_order_acq_rel);
  if (event != 0) reinterpret_cast<engine::Event*>(event)->set();
}

bool Connection::carry_out(const Outcome& outcome) {
  if (!outcome.closes()) return !closing_;
  begin_close(outcome.disconnect);
  return false;
}

void Connection::begin_close(std::optional<ReasonCode> reason) {
  if (closing_) return;
  unpark();
  closing_ = true;
  const Clock::time_point now = Clock::now();
  closing_since_ = Stamp(now);
  if (reason) {
    if (std::optional<codec::Disconnect> disconnect = peer_.protocol.server_disconnect(*reason)) send(*disconnect);
  }
  flush();
  if (!writing_) stop_reading();
  arm_watchdog(now + settings().send_timeout);
}

void Connection::stop_reading() {
  if (reader_done_ || socket_closed_) return;
  boost::system::error_code ignored;
  socket().cancel(ignored);
}

void Connection::abort() {
  unpark();
  if (!closing_) closing_since_ = Stamp(Clock::now());
  closing_ = true;
  close_socket();
}

void Connection::close_socket() {
  if (socket_closed_) return;
  socket_closed_ = true;
  // Whoever sees the close may connect again at once: the room is made first.
  leave_listener();
  if (!write_failed_ && !writing_) goodbye();
  boost::system::error_code ec;
  socket().shutdown(asio::socket_base::shutdown_both, ec);
  socket().close(ec);
  listener_->watchdogs->cancel(*this);
  if (writes_) writes_->batch.drop();
}

// -- Reading ------------------------------------------------------------------

void Connection::make_room_for(std::size_t frame_size) {
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, std::size_t{rend_} - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  if (rbuf_.size() < frame_size) rbuf_.resize(frame_size);
}

asio::awaitable<bool> Connection::read_until_parked() {
  FlowLink link(*this);
  boost::system::error_code ec;
  // The last read took in less than there was room for: the stream is most
  // likely empty, and a wait costs no more than a read that would block (it
  // completes at once when data arrived meanwhile).
  bool drained = false;
  // Whether the connection had been quiet when input woke it.
  const auto quiet_so_far = [this] {
    const Clock::time_point now = Clock::now();
    return peer_.admitted && now - last_read_at_.at(now) >= quiet_before_parking;
  };
  bool quiet_before = quiet_so_far();
  // Handled since the reader last let its loop serve others.
  std::uint32_t share_packets = 0;
  std::size_t share_bytes = 0;
  for (;;) {
    while (rend_ > rpos_) {
      std::span<const std::uint8_t> buffered(rbuf_.data() + rpos_, rend_ - rpos_);
      auto frame = codec::peek_frame(buffered, settings().max_packet_size);
      if (!frame) {
        begin_close(frame.error().code);  // Malformed Packet or Packet too large
        co_return false;
      }
      if (!frame->complete) {
        if (frame->header_known() && frame->total_size() > rbuf_.size() - rpos_) make_room_for(frame->total_size());
        break;
      }
      last_packet_at_ = Stamp(Clock::now());
      std::variant<Outcome, Waiting> step = dispatch(link, frame->first_byte, frame->body(buffered));
      bool go_on;
      if (Waiting* waiting = std::get_if<Waiting>(&step)) {
        go_on = carry_out(co_await complete(link, *waiting));
      } else {
        go_on = carry_out(std::get<Outcome>(step));
      }
      const std::size_t frame_size = frame->total_size();
      rpos_ += static_cast<std::uint32_t>(frame_size);
      if (!go_on) co_return false;
      share_bytes += frame_size;
      if (++share_packets >= fair_share_packets || share_bytes >= fair_share_bytes) {
        share_packets = 0;
        share_bytes = 0;
        // What the batch called for goes out first, as before a read; then
        // the handlers queued on the loop meanwhile run before the rest.
        wake_collected();
        flush();
        co_await asio::post(executor(), asio::use_awaitable);
        if (closing_) co_return false;
      }
    }
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
    } else if (rend_ == rbuf_.size()) {
      make_room_for(rbuf_.size());
    }
    if (rbuf_.size() < idle_read_buffer) rbuf_.resize(idle_read_buffer);
    // A read that filled all the room there was suggests more is waiting:
    // take in more at once.
    if (read_filled_ && rbuf_.size() < max_read_buffer) rbuf_.resize(std::min(rbuf_.size() * 2, max_read_buffer));
    // What the packets read so far call for goes out in one write, not one
    // per packet: fewer writes, and with Nagle's algorithm on, no small
    // write held back behind an earlier one. Deliveries first: a publisher
    // waits for its acknowledgement less than a subscriber for its message.
    wake_collected();
    flush();
    const std::size_t room = rbuf_.size() - rend_;
    std::size_t n = 0;
    if (drained) {
      ec = asio::error::would_block;
    } else {
      n = read_some(std::span<std::uint8_t>(rbuf_.data() + rend_, room), ec);
      read_filled_ = !ec && n == room;
    }
    if (ec == asio::error::would_block) {
      // Light traffic: the buffers can go. A large read buffer is halved
      // instead, so that traffic that comes and goes does not regrow it from
      // nothing (and churn the heap) each time.
      if (rend_ == 0 && last_read_ < rbuf_.size() / 4) {
        if (rbuf_.size() > idle_read_buffer) {
          rbuf_.reset(rbuf_.size() / 2);
        } else {
          reader_waiting_ = true;
        }
      }
      if (reader_waiting_ && !writing_ && !closing_ && (quiet_before || park_when_waiting_) && can_park()) {
        park_when_waiting_ = false;
        release_buffers();
        if (park()) co_return true;
      }
      if (reader_waiting_) keep_buffers_while_busy();
      // The reader stays while the connection is in Asio's hands: starting
      // one per wake-up would cost more than the packets it reads.
      for (;;) {
        const boost::system::error_code failed = co_await wait_readable();
        if (closing_) co_return false;
        if (!failed) break;
        if (failed != asio::error::operation_aborted || !park_when_waiting_) {
          wait_failed_ = true;
          co_return false;
        }
        // The watchdog found the connection quiet and has given back its
        // buffers: it waits parked from now on, unless a write has started.
        park_when_waiting_ = false;
        if (!writing_) {
          release_buffers();
          if (park()) co_return true;
        }
      }
      reader_waiting_ = false;
      drained = false;
      quiet_before = quiet_so_far();
      share_packets = 0;  // the wait let the others go
      share_bytes = 0;
      continue;
    }
    if (n != 0) context().stats().bytes_received(n);
    if (ec || closing_) co_return false;
    rend_ += static_cast<std::uint32_t>(n);
    last_read_ = static_cast<std::uint32_t>(n);
    last_read_at_ = Stamp(Clock::now());
    drained = n < room;
  }
}

// -- Writing ------------------------------------------------------------------

Connection::Writes& Connection::writes() {
  if (!writes_) writes_ = std::make_unique<Writes>();
  return *writes_;
}

void Connection::release_idle_writes() {
  if (writes_ && !writing_ && !writes_->batch.has_queued() && !writes_->batch.carried_deliveries() &&
      writes_->woken.empty()) {
    writes_.reset();
  }
}

void Connection::release_buffers() {
  if (rend_ == 0) rbuf_.reset(0);
  release_idle_writes();
}

void Connection::keep_buffers_while_busy() {
  // Giving the buffers back after every packet and taking them again for the
  // next costs a busy connection more than its packets do; the watchdog
  // gives them back once it has been quiet for a while.
  const Clock::time_point release_at = Clock::now() + quiet_before_parking;
  if (watchdog_at_ > release_at) arm_watchdog(release_at);
}

bool Connection::prepare_batch() {
  WriteBatch& batch = writes().batch;
  batch.begin();
  if (peer_.deliveries_ready && !closing_ && peer_.admitted && peer_.session) {
    peer_.deliveries_ready = false;
    if (peer_.session->take(batch.outgoing(), batch_items, Clock::now()) == batch_items) peer_.deliveries_ready = true;
    Stats& stats = context().stats();
    for (const engine::Outgoing& outgoing : batch.outgoing()) {
      if (outgoing.kind == engine::Outgoing::Kind::publish) stats.sent(outgoing.qos);
    }
    if (const std::size_t failed = batch.encode_outgoing(peer_.protocol.version()); failed != 0) {
      listener_->context->report_fault(fmt::format("connection {} from {}: {} deliveries could not be encoded", id_,
                                                   address_text(remote_), failed));
    }
  }
  return batch.seal();
}

void Connection::wake_collected() {
  if (!writes_ || writes_->woken.empty()) return;
  // Taken out: this connection may be among them.
  std::vector<std::shared_ptr<Connection>> woken;
  woken.swap(writes_->woken);
  for (std::shared_ptr<Connection>& c : woken) {
    // At once for a subscriber on this loop; posted to another's.
    const LoopExecutor loop = c->executor();
    asio::dispatch(loop, [c = std::move(c)] { c->wake(); });
  }
  woken.clear();
  if (writes_ && writes_->woken.empty()) writes_->woken.swap(woken);  // keeps its room
}

void Connection::wake() {
  peer_.deliveries_ready = true;
  flush();
}

void Connection::flush() {
  while (!writing_ && !write_failed_) {
    if ((!writes_ || !writes_->batch.has_queued()) && !peer_.deliveries_ready) break;
    if (!prepare_batch()) break;
    WriteBatch& batch = writes_->batch;
    // Most batches fit in the socket's send buffer: written here, they need
    // no write operation, whose completion, posted, would wake another
    // thread.
    expect_answer(batch.expects_answer());
    boost::system::error_code ec;
    std::size_t left = batch.bytes_left();
    while (!ec) {
      const std::size_t n = write_some(batch.buffers(), ec);
      if (n != 0) context().stats().bytes_sent(n);
      left -= n;
      if (left == 0) break;
      batch.consume(n);
    }
    if (!ec) {
      // Unacknowledged 3.1.1 deliveries are sent again after the retry
      // interval: the watchdog must look by then.
      if (batch.carried_deliveries() && peer_.protocol.version() == codec::Version::v3_1_1) {
        const Clock::time_point retry_at = Clock::now() + settings().message_retry_interval;
        if (watchdog_at_ > retry_at) arm_watchdog(retry_at);
      }
      batch.written();
      continue;
    }
    if (ec != asio::error::would_block) {
      write_failed_ = true;
      abort();
      return;
    }
    unpark();  // the rest is written by Asio
    writing_ = true;
    const Clock::time_point now = Clock::now();
    write_started_ = Stamp(now);
    // The watchdog must look again within a send time-out.
    const Clock::time_point deadline = now + settings().send_timeout;
    if (watchdog_at_ > deadline) arm_watchdog(deadline);
    async_write(batch.buffers(), [self = shared_from_this()](const boost::system::error_code& e) { self->on_written(e); });
    return;
  }
  if (!writing_ && !write_failed_) after_writes();
}

void Connection::on_written(const boost::system::error_code& ec) {
  writing_ = false;
  // What was left for Asio, all of it written unless the write failed.
  if (!ec) context().stats().bytes_sent(writes_->batch.bytes_left());
  writes_->batch.written();
  if (ec) {
    write_failed_ = true;
    abort();
    return;
  }
  flush();
}

void Connection::after_writes() {
  if (reader_done_) {
    close_socket();
  } else if (closing_) {
    stop_reading();
  } else if (reader_waiting_) {
    // A parked connection keeps no write buffers; one that is being sent
    // deliveries keeps them for the next batch, and one in Asio's hands
    // until the watchdog finds it quiet.
    if (ticket_.parked()) {
      release_idle_writes();
    } else {
      keep_buffers_while_busy();
    }
  }
}

// -- Parking ------------------------------------------------------------------

bool Connection::park() {
  Socket& socket = this->socket();
  boost::system::error_code ec;
  const int fd = socket.release(ec);
  if (ec) return false;
  if (ParkingLot::of(socket.get_executor()).park(fd, shared_from_this())) return true;
  // Back to Asio, reading without blocking as before; should that fail, the
  // wait armed next ends the connection.
  socket.assign(remote_.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
  } else {
    socket.non_blocking(true, ec);
  }
  return false;
}

void Connection::unpark() {
  if (!ticket_.parked()) return;
  Socket& socket = this->socket();
  const std::shared_ptr<Connection> self = ParkingLot::of(socket.get_executor()).unpark(*this);
  const int fd = std::exchange(ticket_.fd, -1);
  boost::system::error_code ec;
  socket.assign(remote_.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    wait_failed_ = true;  // the reader ends the connection
  }
  // Started later, not here: the caller may be about to write or close,
  // which the reader must see rather than park again.
  asio::post(socket.get_executor(), [self] { self->spawn_reader(); });
}

// -- Time-outs ----------------------------------------------------------------

void Connection::arm_watchdog(Clock::time_point at) {
  if (socket_closed_) return;
  watchdog_at_ = at;
  listener_->watchdogs->schedule(*this, at);
}

void Connection::on_watchdog() {
  if (socket_closed_) return;
  const Clock::time_point now = Clock::now();
  const ListenerSettings& s = settings();
  ConnectionActivity activity;
  activity.admitted = peer_.admitted;
  activity.closing = closing_;
  activity.writing = writing_;
  activity.upgrading = !opened_ && upgrades();
  activity.waiting_for_input = reader_waiting_ && !ticket_.parked();
  activity.keep_alive = peer_.admitted ? peer_.protocol.keep_alive_timeout() : std::chrono::milliseconds(0);
  ConnectionTimes times{accepted_at_.at(now), last_read_at_.at(now), last_packet_at_.at(now), write_started_.at(now),
                        closing_since_.at(now)};
  Deadlines due = check_deadlines(activity, times, s, now);
  if (due.abort) {
    abort();
    return;
  }
  if (due.keep_alive_expired) begin_close(ReasonCode::keep_alive_timeout);
  if (peer_.admitted && peer_.session && peer_.protocol.version() == codec::Version::v3_1_1 && !closing_ &&
      peer_.session->in_flight() > 0) {
    const engine::Session::Retry retry = peer_.session->retry_stale(now, s.message_retry_interval);
    if (retry.marked > 0) {
      peer_.deliveries_ready = true;
      flush();
    }
    Clock::time_point next = std::min(due.next, retry.next_due);
    // What was just marked goes out again now and falls due one interval on.
    if (retry.marked > 0) next = std::min(next, now + s.message_retry_interval);
    due.next = next <= now ? now + recheck_after : next;
  }
  // A connection waiting in Asio that has read nothing for a while parks:
  // its buffers and its reader go. One that is only written to parks too; it
  // leaves the parking lot only when a write would block.
  if (due.quiet && reader_waiting_ && !closing_ && !ticket_.parked()) {
    release_buffers();
    // Cancelling would also cancel a write under way: the write's end
    // brings the watchdog back instead.
    if (peer_.admitted && !writing_ && can_park()) {
      park_when_waiting_ = true;
      boost::system::error_code ignored;
      socket().cancel(ignored);
    }
  }
  if (due.next != Clock::time_point::max()) {
    arm_watchdog(due.next);
  } else {
    watchdog_at_ = due.next;
  }
}

}  // namespace mqtt::net
