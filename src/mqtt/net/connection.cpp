#include "mqtt/net/connection.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "mqtt/codec/decode.hpp"
#include "mqtt/codec/encode.hpp"
#include "mqtt/codec/frame.hpp"
#include "mqtt/codec/topic.hpp"

namespace mqtt::net {

namespace asio = boost::asio;
using codec::ReasonCode;
using engine::Clock;
using engine::Protocol;

namespace {

// Payloads up to this size are copied next to their PUBLISH head: cheaper
// than one more iovec. Larger ones are written from the shared buffer.
constexpr std::size_t inline_payload_limit = 1024;
// Deliveries taken from the session per write.
constexpr std::size_t batch_items = 512;
// An idle connection keeps this much read buffer; a busy one grows it up to
// max_read_buffer to take in many packets per read.
constexpr std::size_t idle_read_buffer = 512;
constexpr std::size_t max_read_buffer = 64 * 1024;
// A connection that had been quiet this long when input came, or that has
// just been admitted, waits for its next input parked: most devices say
// little and seldom, and a parked socket costs no reactor state.
constexpr Clock::duration quiet_before_parking = std::chrono::seconds(1);
// A client whose packets all complete without waiting would keep its loop
// for as long as it sends: after this many packets, or this many bytes of
// them, its reader lets the others on the loop go first. One post per batch
// is a small share of what the batch costs.
constexpr std::uint32_t fair_share_packets = 64;
constexpr std::size_t fair_share_bytes = 256 * 1024;
// Buffers a parked socket's write takes at once, as Asio's would.
constexpr std::size_t max_write_buffers = 64;

std::string address_text(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// The connection routing a PUBLISH on this thread, while it does: a single
// subscriber woken then is written to by this thread once the packets of the
// read are handled, before the publisher's acknowledgements.
thread_local Connection* routing_publisher = nullptr;

// Drops the first `n` bytes of `buffers`.
void consume(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  std::size_t done = 0;
  while (done < buffers.size() && n >= buffers[done].size()) n -= buffers[done++].size();
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(done));
  if (n > 0) buffers.front() += n;
}

// Swallows what a connection coroutine let escape: one connection's failure
// must not reach the threads running the io_context.
void ignore_exception(std::exception_ptr) {}

}  // namespace

Connection::Connection(std::shared_ptr<ListenerState> listener, Socket socket, const asio::ip::tcp::endpoint& remote)
    : listener_(std::move(listener)),
      socket_(std::move(socket)),
      id_(listener_->context->next_connection_id()),
      protocol_(listener_->settings, id_),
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
  if (session_) {
    info.client_id = session_->client_id();
  } else if (protocol_.phase() == Protocol::Phase::authenticating) {
    info.client_id = protocol_.client_id();
  }
  info.remote_address = address_text(remote_);
  info.version = protocol_.version();
  return info;
}

void Connection::warn_bound(engine::Warnings::Kind kind) {
  context().registry().warnings().report(kind, [&] {
    const ConnectionInfo about = info();
    const std::string_view what = kind == engine::Warnings::Kind::receive_maximum
                                      ? "more unacknowledged QoS 1/2 publications than Receive Maximum"
                                      : "packet properties larger than allowed once decoded";
    return fmt::format("client {} from {}: {}; connection closed", about.client_id, about.remote_address, what);
  });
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

void Connection::start(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  // Accepted and last read just now: the earlier of the two time-outs.
  const ListenerSettings& settings = c.settings();
  c.arm_watchdog(Clock::now() + std::min(settings.handshake_timeout, settings.idle_timeout));
  c.spawn_reader();
}

void Connection::spawn_reader() {
  asio::co_spawn(socket_.get_executor(), read_packets(shared_from_this()), ignore_exception);
}

void Connection::notify() {
  // Posted, not dispatched: running the write on the publisher's thread
  // would save a wake-up but serialise a fan-out on one core.
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->wake(); });
}

void Connection::notify_continuation() {
  if (routing_publisher != nullptr) {
    routing_publisher->writes().woken.push_back(shared_from_this());
    return;
  }
  asio::defer(socket_.get_executor(), [self = shared_from_this()] { self->wake(); });
}

void Connection::close(std::optional<ReasonCode> reason) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), reason] { self->begin_close(reason); });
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
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->on_watchdog(); });
}

// -- Lifecycle ----------------------------------------------------------------

asio::awaitable<void> Connection::read_packets(std::shared_ptr<Connection> self) {
  Connection& c = *self;
  c.reader_waiting_ = false;
  bool parked = false;
  if (!c.wait_failed_ && !c.closing_) {
    try {
      parked = co_await c.read_until_parked();
    } catch (const std::exception&) {
      // Ends the connection like a network error.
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
    if (admitted_) {
      const ConnectionInfo about = info();
      std::optional<engine::PendingWill> will;
      std::optional<std::string> will_topic;
      if (std::optional<codec::Will> w = protocol_.take_will()) {
        if (protocol_.will_delay().count() > 0) will_topic = w->topic;
        will = engine::PendingWill{std::move(*w), about, Clock::now() + protocol_.will_delay(), superuser_};
      }
      session_->set_expiry(protocol_.session_expiry());
      std::vector<std::uint16_t> inbound = protocol_.release_inbound_qos2();
      std::shared_ptr<engine::Session> session = std::move(session_);
      const bool held =
          co_await context().registry().release(std::move(session), id_, std::move(inbound), std::move(will));
      if (context().hooks().has(HookType::client_disconnected)) {
        HookParameter param = DisconnectedParam{about, held ? std::move(will_topic) : std::nullopt};
        co_await context().hooks().dispatch(HookType::client_disconnected, param);
      }
    }
  } catch (const std::exception&) {
    // The end-of-connection work is best effort; waiters must still be woken.
  }
  // A waiter's event lives on until the connection is destroyed: a waiter
  // may be about to wait on it.
  const std::uintptr_t event = ended_.fetch_or(1, std::memory_order_acq_rel);
  if (event != 0) reinterpret_cast<engine::Event*>(event)->set();
}

void Connection::begin_close(std::optional<ReasonCode> reason) {
  if (closing_) return;
  unpark();
  closing_ = true;
  const Clock::time_point now = Clock::now();
  closing_since_ = Stamp(now);
  if (reason) {
    if (std::optional<codec::Disconnect> disconnect = protocol_.server_disconnect(*reason)) send(*disconnect);
  }
  flush();
  if (!writing_) stop_reading();
  arm_watchdog(now + settings().send_timeout);
}

void Connection::stop_reading() {
  if (reader_done_ || socket_closed_) return;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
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
  boost::system::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_both, ec);
  socket_.close(ec);
  listener_->watchdogs->cancel(*this);
  if (writes_) writes_->outgoing.clear();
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
  boost::system::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  // The last read took in less than there was room for: the socket is most
  // likely empty, and a wait costs no more than a read that would block (it
  // completes at once when data arrived meanwhile).
  bool drained = false;
  // Whether the connection had been quiet when input woke it.
  const auto quiet_so_far = [this] {
    const Clock::time_point now = Clock::now();
    return admitted_ && now - last_read_at_.at(now) >= quiet_before_parking;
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
      // Each coroutine called is a frame allocated: only packets that may
      // wait for a hook go through one, and a PUBLISH through one level.
      bool go_on = false;
      const auto type = static_cast<codec::PacketType>(frame->first_byte >> 4);
      if (protocol_.phase() == Protocol::Phase::awaiting_connect || type == codec::PacketType::subscribe) {
        go_on = co_await handle_frame(frame->first_byte, frame->body(buffered));
      } else if (type == codec::PacketType::publish) {
        std::optional<codec::Packet> packet = decode_packet(frame->first_byte, frame->body(buffered));
        if (packet) go_on = co_await on_publish(std::get<codec::Publish>(*packet));
      } else {
        std::optional<codec::Packet> packet = decode_packet(frame->first_byte, frame->body(buffered));
        if (packet) go_on = on_packet(*packet);
      }
      const std::size_t frame_size = frame->total_size();
      rpos_ += static_cast<std::uint32_t>(frame_size);
      if (!go_on || closing_) co_return false;
      share_bytes += frame_size;
      if (++share_packets >= fair_share_packets || share_bytes >= fair_share_bytes) {
        share_packets = 0;
        share_bytes = 0;
        // What the batch called for goes out first, as before a read; then
        // the handlers queued on the loop meanwhile run before the rest.
        wake_collected();
        flush();
        co_await asio::post(socket_.get_executor(), asio::use_awaitable);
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
      n = socket_.read_some(asio::buffer(rbuf_.data() + rend_, room), ec);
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
      if (reader_waiting_ && !writing_ && !closing_ && (quiet_before || park_when_waiting_)) {
        park_when_waiting_ = false;
        release_buffers();
        if (park()) co_return true;
      }
      if (reader_waiting_) keep_buffers_while_busy();
      // The reader stays while the connection is in Asio's hands: starting
      // one per wake-up would cost more than the packets it reads.
      for (;;) {
        const auto [failed] = co_await socket_.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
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
    if (ec || closing_) co_return false;
    rend_ += static_cast<std::uint32_t>(n);
    last_read_ = static_cast<std::uint32_t>(n);
    last_read_at_ = Stamp(Clock::now());
    drained = n < room;
  }
}

asio::awaitable<bool> Connection::handle_frame(std::uint8_t first_byte, std::span<const std::uint8_t> body) {
  if (protocol_.phase() == Protocol::Phase::awaiting_connect) co_return co_await handshake(first_byte, body);
  std::optional<codec::Packet> packet = decode_packet(first_byte, body);
  if (!packet) co_return false;
  switch (codec::packet_type(*packet)) {
    case codec::PacketType::publish:
      co_return co_await on_publish(std::get<codec::Publish>(*packet));
    case codec::PacketType::subscribe:
      co_return co_await on_subscribe(std::get<codec::Subscribe>(*packet));
    default:
      co_return on_packet(*packet);
  }
}

std::optional<codec::Packet> Connection::decode_packet(std::uint8_t first_byte, std::span<const std::uint8_t> body) {
  auto decoded = codec::decode(first_byte, body, protocol_.version(), protocol_.properties_limit());
  if (!decoded) {
    if (decoded.error().code == ReasonCode::packet_too_large) warn_bound(engine::Warnings::Kind::properties_too_large);
    begin_close(decoded.error().code);
    return std::nullopt;
  }
  if (!Protocol::client_may_send(codec::packet_type(*decoded))) {
    begin_close(ReasonCode::protocol_error);
    return std::nullopt;
  }
  return std::move(*decoded);
}

bool Connection::on_packet(codec::Packet& packet) {
  switch (codec::packet_type(packet)) {
    case codec::PacketType::puback:
      if (session_->on_puback(std::get<codec::Puback>(packet).packet_id)) session_ready_ = true;
      return true;
    case codec::PacketType::pubrec:
      on_pubrec(std::get<codec::Pubrec>(packet));
      return true;
    case codec::PacketType::pubrel:
      send(protocol_.on_pubrel(std::get<codec::Pubrel>(packet)));
      return true;
    case codec::PacketType::pubcomp:
      if (session_->on_pubcomp(std::get<codec::Pubcomp>(packet).packet_id)) session_ready_ = true;
      return true;
    case codec::PacketType::unsubscribe:
      on_unsubscribe(std::get<codec::Unsubscribe>(packet));
      return true;
    case codec::PacketType::pingreq:
      send(codec::Pingresp{});
      return true;
    case codec::PacketType::disconnect: {
      auto verdict = protocol_.on_disconnect(std::get<codec::Disconnect>(packet));
      begin_close(verdict ? std::nullopt : std::optional<ReasonCode>(verdict.error()));
      return false;
    }
    default:
      begin_close(ReasonCode::protocol_error);
      return false;
  }
}

// -- Handshake ----------------------------------------------------------------

asio::awaitable<bool> Connection::handshake(std::uint8_t first_byte, std::span<const std::uint8_t> body) {
  auto verdict = protocol_.on_first_packet(first_byte, body);
  if (!verdict) {
    const std::optional<codec::Connack>& connack = verdict.error().connack;
    if (connack && connack->reason_code == ReasonCode::packet_too_large) {
      warn_bound(engine::Warnings::Kind::properties_too_large);
    }
    if (connack) send(*connack, verdict.error().version);
    co_return false;
  }
  const bool v5 = protocol_.version() == codec::Version::v5;
  if (context().overloaded()) {
    send(protocol_.refuse(v5 ? ReasonCode::server_busy : ReasonCode::server_unavailable));
    co_return false;
  }

  AuthDecision decision;
  const codec::Connect& connect = protocol_.connect();
  const bool anonymous = !connect.username && !connect.password;
  if (!(settings().allow_anonymous && anonymous) && context().hooks().has(HookType::client_authenticate)) {
    HookParameter param = AuthenticateParam{info(), connect.username, connect.password};
    HookResult result = co_await context().hooks().dispatch(HookType::client_authenticate, param);
    if (auto* d = std::get_if<AuthDecision>(&result)) decision = std::move(*d);
  }
  if (closing_) co_return false;
  if (decision.outcome != AuthDecision::allow) {
    send(protocol_.refuse(decision.outcome == AuthDecision::bad_credentials ? ReasonCode::bad_user_name_or_password
                                                                           : ReasonCode::not_authorized));
    co_return false;
  }
  superuser_ = decision.superuser;
  co_return co_await open_session(std::move(decision.admit));
}

asio::awaitable<bool> Connection::open_session(std::function<bool()> admit) {
  Registry& registry = context().registry();
  engine::SessionLimits limits{settings().max_queue_len, settings().message_expiry, settings().max_queue_bytes};
  std::shared_ptr<engine::SessionOwner> self = shared_from_this();
  for (;;) {
    auto opened = registry.open(protocol_.client_id(), self, protocol_.clean_start(), protocol_.session_expiry(),
                                limits, protocol_.outbound_limits(), admit);
    if (opened && !opened->session) {
      send(protocol_.refuse(ReasonCode::not_authorized));
      co_return false;
    }
    if (opened) {
      session_ = std::move(opened->session);
      // Nothing is awaited between attaching and queueing the CONNACK, so the
      // writer sends the CONNACK before any delivery of the session.
      send(protocol_.accept(opened->present));
      admitted_ = true;
      end_handshake();
      // From the handshake deadline to keep-alive.
      if (const auto keep_alive = protocol_.keep_alive_timeout(); keep_alive.count() > 0) {
        arm_watchdog(last_packet_at_.at(Clock::now()) + keep_alive);
      } else {
        watchdog_at_ = Clock::time_point::max();
        listener_->watchdogs->cancel(*this);
      }
      session_ready_ = true;  // deliveries left in flight by an earlier connection
      park_when_waiting_ = true;
      if (opened->present) protocol_.restore_inbound_qos2(session_->take_inbound_qos2());
      if (opened->discarded_will) {
        engine::PendingWill will = std::move(*opened->discarded_will);
        co_await registry.publish_will(std::move(will));
      }
      co_return !closing_;
    }
    // Another connection holds the session: end it first [MQTT-3.1.4-3].
    std::shared_ptr<engine::SessionOwner> holder = std::move(opened.error());
    holder->close(ReasonCode::session_taken_over);
    co_await holder->wait_ended();
    if (closing_) co_return false;
  }
}

// -- Packets of a connected client --------------------------------------------

asio::awaitable<bool> Connection::on_publish(codec::Publish& publish) {
  auto plan = protocol_.on_publish(publish);
  if (!plan) {
    if (plan.error() == ReasonCode::receive_maximum_exceeded) warn_bound(engine::Warnings::Kind::receive_maximum);
    begin_close(plan.error());
    co_return false;
  }
  const codec::QoS qos = publish.qos;
  const std::uint16_t packet_id = publish.packet_id;
  std::optional<ReasonCode> refusal;
  if (*plan == engine::PublishPlan::refuse) {
    refusal = protocol_.refusal();
  } else if (*plan == engine::PublishPlan::route) {
    HookRegistry& hooks = context().hooks();
    if (!superuser_ && hooks.has(HookType::message_publish_authorize)) {
      if (!publish_param_) {
        publish_param_ = std::make_unique<HookParameter>(PublishParam{info(), {}, codec::QoS::at_most_once, false, false});
      }
      PublishParam& param = std::get<PublishParam>(*publish_param_);
      param.topic.assign(publish.topic);
      param.qos = publish.qos;
      param.retain = publish.retain;
      HookResult result = co_await hooks.dispatch(HookType::message_publish_authorize, *publish_param_);
      if (closing_) co_return false;
      if (const auto* d = std::get_if<PublishDecision>(&result); d && !d->allowed) refusal = d->refusal;
    }
    if (!refusal) {
      engine::MessagePtr message = engine::make_message(std::move(publish), Clock::now());
      // Nothing is awaited while routing_publisher is set.
      Connection* outer = std::exchange(routing_publisher, this);
      // A 5.0 client hears that a retained message over the store's bound
      // was refused; a 3.1.1 client, which cannot, has it delivered unretained.
      const Registry::Published published =
          context().registry().publish(message, session_->id(), nullptr, {}, protocol_.version() == codec::Version::v5);
      routing_publisher = outer;
      if (published == Registry::Published::refused) refusal = ReasonCode::quota_exceeded;
    }
  }
  if (std::optional<codec::Packet> ack = protocol_.acknowledge(qos, packet_id, refusal)) send(*ack);
  co_return true;
}

void Connection::on_pubrec(const codec::Pubrec& pubrec) {
  switch (session_->on_pubrec(pubrec.packet_id, pubrec.reason_code)) {
    case engine::Session::Pubrec::send_pubrel:
      send(codec::Pubrel{pubrec.packet_id, ReasonCode::success, {}});
      break;
    case engine::Session::Pubrec::unknown:
      send(codec::Pubrel{pubrec.packet_id,
                         protocol_.version() == codec::Version::v5 ? ReasonCode::packet_identifier_not_found
                                                                   : ReasonCode::success,
                         {}});
      break;
    case engine::Session::Pubrec::ended:
      session_ready_ = true;
      break;
  }
}

asio::awaitable<bool> Connection::on_subscribe(const codec::Subscribe& subscribe) {
  auto checks = protocol_.check_subscribe(subscribe);
  if (!checks) {
    begin_close(checks.error());
    co_return false;
  }
  Registry& registry = context().registry();
  HookRegistry& hooks = context().hooks();
  const ListenerSettings& settings = this->settings();
  const std::optional<std::uint32_t> identifier =
      subscribe.properties.subscription_identifiers.empty()
          ? std::nullopt
          : std::optional<std::uint32_t>(subscribe.properties.subscription_identifiers.front());

  struct RetainedRequest {
    std::string_view filter;
    codec::QoS granted;
  };
  std::vector<RetainedRequest> retained_requests;
  codec::Suback suback;
  suback.packet_id = subscribe.packet_id;
  suback.reason_codes.reserve(subscribe.subscriptions.size());
  std::size_t over_limit = 0;

  for (std::size_t i = 0; i < subscribe.subscriptions.size(); ++i) {
    const codec::Subscription& entry = subscribe.subscriptions[i];
    if ((*checks)[i]) {
      suback.reason_codes.push_back(*(*checks)[i]);
      continue;
    }
    const std::optional<codec::SharedSubscription> shared = codec::parse_shared_subscription(entry.filter);
    codec::QoS granted = protocol_.cap_qos(entry.options.qos);
    std::optional<ReasonCode> refusal;
    if (!superuser_ && hooks.has(HookType::client_subscribe_authorize)) {
      SubscribeParam request;
      request.connection = info();
      request.filter = entry.filter;
      if (shared) request.share_group = std::string(shared->group);
      request.topic_filter = shared ? std::string(shared->filter) : entry.filter;
      request.qos = entry.options.qos;
      HookParameter param = std::move(request);
      HookResult result = co_await hooks.dispatch(HookType::client_subscribe_authorize, param);
      if (closing_) co_return false;
      if (const auto* d = std::get_if<SubscribeDecision>(&result)) {
        if (d->granted) {
          granted = protocol_.cap_qos(*d->granted);
        } else {
          refusal = d->refusal;
        }
      }
    }
    if (refusal) {
      suback.reason_codes.push_back(*refusal);
      continue;
    }
    core::SubscriptionOptions options;
    options.qos = static_cast<std::uint8_t>(granted);
    options.no_local = entry.options.no_local;
    options.retain_as_published = entry.options.retain_as_published;
    options.retain_handling = static_cast<std::uint8_t>(entry.options.retain_handling);
    // The router applies the cap, so that a filter the session already holds
    // is replaced even at the cap [MQTT-3.8.4-3].
    const core::SubscribeResult made =
        registry.router().subscribe(session_->id(), entry.filter, options, identifier,
                                    core::SessionLimits{settings.max_subscriptions, settings.max_subscription_levels});
    if (made == core::SubscribeResult::over_limit) {
      ++over_limit;
      suback.reason_codes.push_back(ReasonCode::quota_exceeded);  // 0x80 in 3.1.1, by the encoder
      continue;
    }
    suback.reason_codes.push_back(static_cast<ReasonCode>(granted));
    // Retained messages go to new plain subscriptions as their retain
    // handling says [MQTT-3.3.1-9] [MQTT-3.3.1-10] [MQTT-3.3.1-11], never
    // to shared ones.
    const codec::RetainHandling handling = entry.options.retain_handling;
    if (!shared && (handling == codec::RetainHandling::send_on_subscribe ||
                    (handling == codec::RetainHandling::send_if_new_subscription &&
                     made == core::SubscribeResult::created))) {
      retained_requests.push_back(RetainedRequest{entry.filter, granted});
    }
  }
  send(suback);
  if (over_limit != 0) {
    context().registry().warnings().report(engine::Warnings::Kind::subscriptions, [&] {
      return "subscription limit (" + std::to_string(settings.max_subscriptions) + " filters, " +
             std::to_string(settings.max_subscription_levels) + " levels per session) reached by client " +
             session_->client_id() + " from " + address_text(remote_) + ": refused " + std::to_string(over_limit) +
             " topic filter(s)";
    });
  }

  if (!retained_requests.empty()) {
    std::vector<engine::MessagePtr> messages;
    const Clock::time_point now = Clock::now();
    std::span<const std::uint32_t> identifiers;
    if (identifier) identifiers = std::span<const std::uint32_t>(&*identifier, 1);
    for (const RetainedRequest& request : retained_requests) {
      messages.clear();
      registry.retained().match(request.filter, messages);
      for (const engine::MessagePtr& message : messages) {
        const auto qos = static_cast<codec::QoS>(
            std::min(static_cast<std::uint8_t>(message->publish.qos), static_cast<std::uint8_t>(request.granted)));
        session_->enqueue(message, qos, true, identifiers, now);  // [MQTT-3.3.1-8]
      }
    }
    session_ready_ = true;
  }
  co_return true;
}

void Connection::on_unsubscribe(const codec::Unsubscribe& unsubscribe) {
  codec::Unsuback unsuback;
  unsuback.packet_id = unsubscribe.packet_id;
  const bool v5 = protocol_.version() == codec::Version::v5;
  // All of the packet's filters go to the router at once: it looks them up
  // without blocking routing and locks it only for those the session holds.
  std::vector<std::string_view> valid;
  valid.reserve(unsubscribe.filters.size());
  for (const std::string& filter : unsubscribe.filters) {
    if (protocol_.valid_filter(filter)) valid.push_back(filter);
  }
  const std::vector<bool> removed = context().registry().router().unsubscribe(session_->id(), valid);
  if (v5) {
    std::size_t next = 0;
    for (const std::string& filter : unsubscribe.filters) {
      if (next < valid.size() && valid[next].data() == filter.data()) {
        unsuback.reason_codes.push_back(removed[next++] ? ReasonCode::success : ReasonCode::no_subscription_existed);
      } else {
        unsuback.reason_codes.push_back(ReasonCode::topic_filter_invalid);
      }
    }
  }
  send(unsuback);
}

// -- Writing ------------------------------------------------------------------

Connection::Writes& Connection::writes() {
  if (!writes_) writes_ = std::make_unique<Writes>();
  return *writes_;
}

void Connection::release_idle_writes() {
  if (writes_ && !writing_ && writes_->control.empty() && !writes_->deliveries && writes_->woken.empty()) {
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

void Connection::send(const codec::Packet& packet, codec::Version version) {
  (void)codec::encode(packet, version, writes().control);
}

void Connection::encode_outgoing(Writes& w, const engine::Outgoing& outgoing) {
  const codec::Version version = protocol_.version();
  std::vector<std::uint8_t>& wbuf = w.wbuf;
  if (outgoing.kind == engine::Outgoing::Kind::pubrel) {
    (void)codec::encode(codec::Pubrel{outgoing.packet_id, ReasonCode::success, {}}, version, wbuf);
    return;
  }
  const codec::Publish& publish = outgoing.message->publish;
  if (!codec::encode_publish_head(publish, outgoing.delivery(), version, wbuf)) return;
  const codec::Payload& payload = publish.payload;
  if (payload.size() <= inline_payload_limit) {
    wbuf.insert(wbuf.end(), payload.data(), payload.data() + payload.size());
  } else {
    w.pieces.push_back(Piece{wbuf.size(), payload.data(), payload.size()});
  }
}

bool Connection::prepare_batch() {
  Writes& w = writes();
  w.outgoing.clear();
  w.wbuf.clear();
  w.pieces.clear();
  w.buffers.clear();
  w.wbuf.swap(w.control);  // control packets first
  if (session_ready_ && !closing_ && admitted_ && session_) {
    session_ready_ = false;
    if (session_->take(w.outgoing, batch_items, Clock::now()) == batch_items) session_ready_ = true;
    for (const engine::Outgoing& outgoing : w.outgoing) encode_outgoing(w, outgoing);
  }
  w.deliveries = !w.outgoing.empty();
  if (w.wbuf.empty() && w.pieces.empty()) return false;
  std::size_t start = 0;
  for (const Piece& piece : w.pieces) {
    if (piece.offset > start) w.buffers.emplace_back(w.wbuf.data() + start, piece.offset - start);
    w.buffers.emplace_back(piece.data, piece.size);
    start = piece.offset;
  }
  if (w.wbuf.size() > start) w.buffers.emplace_back(w.wbuf.data() + start, w.wbuf.size() - start);
  return true;
}

void Connection::wake_collected() {
  if (!writes_ || writes_->woken.empty()) return;
  // Taken out: this connection may be among them.
  std::vector<std::shared_ptr<Connection>> woken;
  woken.swap(writes_->woken);
  for (std::shared_ptr<Connection>& c : woken) {
    // At once for a subscriber on this loop; posted to another's.
    const LoopExecutor loop = c->socket_.get_executor();
    asio::dispatch(loop, [c = std::move(c)] { c->wake(); });
  }
  woken.clear();
  if (writes_ && writes_->woken.empty()) writes_->woken.swap(woken);  // keeps its room
}

void Connection::wake() {
  session_ready_ = true;
  flush();
}

void Connection::flush() {
  while (!writing_ && !write_failed_) {
    if ((!writes_ || writes_->control.empty()) && !session_ready_) break;
    if (!prepare_batch()) break;
    Writes& w = *writes_;
    // Most batches fit in the socket's send buffer: written here, they need
    // no write operation, whose completion, posted, would wake another
    // thread.
    boost::system::error_code ec;
    if (!ticket_.parked() && !socket_.non_blocking()) socket_.non_blocking(true, ec);
    std::size_t left = asio::buffer_size(w.buffers);
    while (!ec) {
      const std::size_t n = write_some(w.buffers, ec);
      left -= n;
      if (left == 0) break;
      consume(w.buffers, n);
    }
    if (!ec) {
      // Unacknowledged 3.1.1 deliveries are sent again after the retry
      // interval: the watchdog must look by then.
      if (w.deliveries && protocol_.version() == codec::Version::v3_1_1) {
        const Clock::time_point retry_at = Clock::now() + settings().message_retry_interval;
        if (watchdog_at_ > retry_at) arm_watchdog(retry_at);
      }
      w.outgoing.clear();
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
    auto done = [self = shared_from_this()](const boost::system::error_code& e, std::size_t) { self->on_written(e); };
    // A write of one buffer spares the copy of the buffer list that the
    // write operation would make.
    if (w.buffers.size() == 1) {
      asio::async_write(socket_, w.buffers.front(), std::move(done));
    } else {
      asio::async_write(socket_, w.buffers, std::move(done));
    }
    return;
  }
  if (!writing_ && !write_failed_) after_writes();
}

std::size_t Connection::write_some(const std::vector<asio::const_buffer>& buffers, boost::system::error_code& ec) {
  if (!ticket_.parked()) return socket_.write_some(buffers, ec);
  std::array<iovec, max_write_buffers> iov{};
  const std::size_t count = std::min(buffers.size(), iov.size());
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(buffers[i].data());
    iov[i].iov_len = buffers[i].size();
  }
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(ticket_.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      ec.clear();
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? make_error_code(asio::error::would_block)
                                                   : boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

void Connection::on_written(const boost::system::error_code& ec) {
  writing_ = false;
  writes_->outgoing.clear();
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
  boost::system::error_code ec;
  const int fd = socket_.release(ec);
  if (ec) return false;
  if (ParkingLot::of(socket_.get_executor()).park(fd, shared_from_this())) return true;
  // Back to Asio, reading without blocking as before; should that fail, the
  // wait armed next ends the connection.
  socket_.assign(remote_.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
  } else {
    socket_.non_blocking(true, ec);
  }
  return false;
}

void Connection::unpark() {
  if (!ticket_.parked()) return;
  const std::shared_ptr<Connection> self = ParkingLot::of(socket_.get_executor()).unpark(*this);
  const int fd = std::exchange(ticket_.fd, -1);
  boost::system::error_code ec;
  socket_.assign(remote_.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    wait_failed_ = true;  // the reader ends the connection
  }
  // Started later, not here: the caller may be about to write or close,
  // which the reader must see rather than park again.
  asio::post(socket_.get_executor(), [self] { self->spawn_reader(); });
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
  Clock::time_point next = Clock::time_point::max();
  if (!admitted_) {
    const Clock::time_point deadline =
        std::min(accepted_at_.at(now) + s.handshake_timeout, last_read_at_.at(now) + s.idle_timeout);
    if (deadline <= now) abort();
    next = std::min(next, deadline);
  } else if (const auto keep_alive = protocol_.keep_alive_timeout(); keep_alive.count() > 0) {
    const Clock::time_point deadline = last_packet_at_.at(now) + keep_alive;
    if (deadline <= now && !closing_) begin_close(ReasonCode::keep_alive_timeout);  // [MQTT-3.1.2-24]
    next = std::min(next, deadline);
  }
  if (writing_) {
    const Clock::time_point deadline = write_started_.at(now) + s.send_timeout;
    if (deadline <= now) abort();
    next = std::min(next, deadline);
  }
  if (closing_) {
    const Clock::time_point deadline = closing_since_.at(now) + s.send_timeout;
    if (deadline <= now) abort();
    next = std::min(next, deadline);
  }
  if (admitted_ && session_ && protocol_.version() == codec::Version::v3_1_1 && !closing_ &&
      session_->in_flight() > 0) {
    const engine::Session::Retry retry = session_->retry_stale(now, s.message_retry_interval);
    if (retry.marked > 0) {
      session_ready_ = true;
      flush();
    }
    next = std::min(next, retry.next_due);
    // What was just marked goes out again now and falls due one interval on.
    if (retry.marked > 0) next = std::min(next, now + s.message_retry_interval);
  }
  // A connection waiting in Asio that has read nothing for a while parks:
  // its buffers and its reader go. One that is only written to parks too; it
  // leaves the parking lot only when a write would block.
  if (reader_waiting_ && !closing_ && !ticket_.parked()) {
    const Clock::time_point quiet_at = last_read_at_.at(now) + quiet_before_parking;
    if (quiet_at > now) {
      next = std::min(next, quiet_at);
    } else {
      release_buffers();
      // Cancelling would also cancel a write under way: the write's end
      // brings the watchdog back instead.
      if (admitted_ && !writing_) {
        park_when_waiting_ = true;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
      }
    }
  }
  if (next <= now) next = now + std::chrono::milliseconds(100);
  if (next != Clock::time_point::max()) {
    arm_watchdog(next);
  } else {
    watchdog_at_ = next;
  }
}

}  // namespace mqtt::net
