#include "mqtt/net/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>
#include <fmt/format.h>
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

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Payloads up to this size are copied next to their PUBLISH head: cheaper
// than one more iovec. Larger ones are written from the shared buffer.
constexpr std::size_t inline_payload_limit = 1024;
// Deliveries taken from the session per write.
constexpr std::size_t batch_items = 512;
constexpr std::size_t initial_read_buffer = 4096;
constexpr std::size_t max_idle_read_buffer = 64 * 1024;

std::string address_text(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Swallows what a connection coroutine let escape: one connection's failure
// must not reach the threads running the io_context.
void ignore_exception(std::exception_ptr) {}

}  // namespace

Connection::Connection(std::shared_ptr<Context> context, std::shared_ptr<ListenerState> listener,
                       asio::ip::tcp::socket socket)
    : context_(std::move(context)),
      listener_(std::move(listener)),
      settings_(listener_->settings),
      socket_(std::move(socket)),
      id_(context_->next_connection_id()),
      protocol_(settings_, id_),
      wake_timer_(socket_.get_executor()),
      watchdog_timer_(socket_.get_executor()) {
  boost::system::error_code ec;
  info_.id = id_;
  info_.remote_address = address_text(socket_.remote_endpoint(ec));
  accepted_at_ = last_read_at_ = last_packet_at_ = Clock::now();
}

Connection::~Connection() = default;

void Connection::start(const std::shared_ptr<Connection>& connection) {
  asio::co_spawn(connection->socket_.get_executor(), run(connection), ignore_exception);
}

void Connection::notify() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->wake_writer(); });
}

void Connection::close(std::optional<ReasonCode> reason) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), reason] { self->begin_close(reason); });
}

asio::awaitable<void> Connection::wait_ended() { co_await ended_.async_wait(asio::use_awaitable); }

// -- Lifecycle ----------------------------------------------------------------

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
  asio::co_spawn(self->socket_.get_executor(), write_loop(self), ignore_exception);
  asio::co_spawn(self->socket_.get_executor(), watchdog(self), ignore_exception);
  try {
    co_await self->read_loop();
  } catch (const std::exception&) {
    // Ends the connection like a network error.
  }
  co_await self->finish();
}

asio::awaitable<void> Connection::finish() {
  try {
    begin_close(std::nullopt);
    if (!writer_done_) co_await writer_exit_.async_wait(asio::use_awaitable);
    boost::system::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    socket_.close(ec);
    finished_ = true;
    watchdog_timer_.cancel();
    if (admitted_) {
      std::optional<engine::PendingWill> will;
      if (std::optional<codec::Will> w = protocol_.take_will()) {
        will = engine::PendingWill{std::move(*w), info_, Clock::now() + protocol_.will_delay(), superuser_};
      }
      session_->set_expiry(protocol_.session_expiry());
      std::vector<std::uint16_t> inbound = protocol_.release_inbound_qos2();
      std::shared_ptr<engine::Session> session = std::move(session_);
      co_await context_->registry().release(std::move(session), id_, std::move(inbound), std::move(will));
      if (context_->hooks().has(HookType::client_disconnected)) {
        HookParameter param = DisconnectedParam{info_};
        co_await context_->hooks().dispatch(HookType::client_disconnected, param);
      }
    }
  } catch (const std::exception&) {
    // The end-of-connection work is best effort; waiters must still be woken.
  }
  finished_ = true;
  if (handshaking_) listener_->handshaking.fetch_sub(1, std::memory_order_relaxed);
  handshaking_ = false;
  listener_->connections.fetch_sub(1, std::memory_order_relaxed);
  ended_.set();
}

void Connection::begin_close(std::optional<ReasonCode> reason) {
  if (closing_) return;
  closing_ = true;
  closing_since_ = Clock::now();
  if (reason) {
    if (std::optional<codec::Disconnect> disconnect = protocol_.server_disconnect(*reason)) send(*disconnect);
  }
  read_cancel_.emit(asio::cancellation_type::terminal);
  wake_writer();
}

void Connection::abort() {
  closing_ = true;
  if (closing_since_ == Clock::time_point{}) closing_since_ = Clock::now();
  boost::system::error_code ec;
  socket_.close(ec);
}

// -- Reading ------------------------------------------------------------------

void Connection::make_room_for(std::size_t frame_size) {
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  if (rbuf_.size() < frame_size) rbuf_.resize(frame_size);
}

asio::awaitable<void> Connection::read_loop() {
  rbuf_.resize(initial_read_buffer);
  for (;;) {
    while (rend_ > rpos_) {
      std::span<const std::uint8_t> buffered(rbuf_.data() + rpos_, rend_ - rpos_);
      auto frame = codec::peek_frame(buffered, settings_.max_packet_size);
      if (!frame) {
        begin_close(frame.error().code);  // Malformed Packet or Packet too large
        co_return;
      }
      if (!frame->complete) {
        if (frame->header_known() && frame->total_size() > rbuf_.size() - rpos_) make_room_for(frame->total_size());
        break;
      }
      last_packet_at_ = Clock::now();
      const bool go_on = co_await handle_frame(frame->first_byte, frame->body(buffered));
      rpos_ += frame->total_size();
      if (!go_on || closing_) co_return;
    }
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
      if (rbuf_.size() > max_idle_read_buffer) {
        rbuf_.resize(max_idle_read_buffer);
        rbuf_.shrink_to_fit();
      }
    } else if (rend_ == rbuf_.size()) {
      make_room_for(rbuf_.size());
    }
    // A read that fills the buffer suggests more is coming: read more at once.
    if (rend_ == rbuf_.size()) rbuf_.resize(std::min(rbuf_.size() * 2, max_idle_read_buffer * 4));
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_),
        asio::bind_cancellation_slot(read_cancel_.slot(), use_tuple));
    if (ec || closing_) co_return;
    rend_ += n;
    last_read_at_ = Clock::now();
    if (rend_ == rbuf_.size() && rbuf_.size() < max_idle_read_buffer) rbuf_.resize(rbuf_.size() * 2);
  }
}

asio::awaitable<bool> Connection::handle_frame(std::uint8_t first_byte, std::span<const std::uint8_t> body) {
  if (protocol_.phase() == Protocol::Phase::awaiting_connect) co_return co_await handshake(first_byte, body);
  auto decoded = codec::decode(first_byte, body, protocol_.version());
  if (!decoded) {
    begin_close(decoded.error().code);
    co_return false;
  }
  codec::Packet& packet = *decoded;
  const codec::PacketType type = codec::packet_type(packet);
  if (!Protocol::client_may_send(type)) {
    begin_close(ReasonCode::protocol_error);
    co_return false;
  }
  switch (type) {
    case codec::PacketType::publish:
      co_return co_await on_publish(std::get<codec::Publish>(packet));
    case codec::PacketType::puback:
      if (session_->on_puback(std::get<codec::Puback>(packet).packet_id)) wake_writer();
      co_return true;
    case codec::PacketType::pubrec:
      on_pubrec(std::get<codec::Pubrec>(packet));
      co_return true;
    case codec::PacketType::pubrel:
      send(protocol_.on_pubrel(std::get<codec::Pubrel>(packet)));
      co_return true;
    case codec::PacketType::pubcomp:
      if (session_->on_pubcomp(std::get<codec::Pubcomp>(packet).packet_id)) wake_writer();
      co_return true;
    case codec::PacketType::subscribe:
      co_return co_await on_subscribe(std::get<codec::Subscribe>(packet));
    case codec::PacketType::unsubscribe:
      on_unsubscribe(std::get<codec::Unsubscribe>(packet));
      co_return true;
    case codec::PacketType::pingreq:
      send(codec::Pingresp{});
      co_return true;
    case codec::PacketType::disconnect: {
      auto verdict = protocol_.on_disconnect(std::get<codec::Disconnect>(packet));
      begin_close(verdict ? std::nullopt : std::optional<ReasonCode>(verdict.error()));
      co_return false;
    }
    default:
      begin_close(ReasonCode::protocol_error);
      co_return false;
  }
}

// -- Handshake ----------------------------------------------------------------

asio::awaitable<bool> Connection::handshake(std::uint8_t first_byte, std::span<const std::uint8_t> body) {
  auto verdict = protocol_.on_first_packet(first_byte, body);
  if (!verdict) {
    if (verdict.error().connack) send(*verdict.error().connack, verdict.error().version);
    co_return false;
  }
  const bool v5 = protocol_.version() == codec::Version::v5;
  info_.client_id = protocol_.client_id();
  info_.version = protocol_.version();
  if (context_->overloaded()) {
    send(protocol_.refuse(v5 ? ReasonCode::server_busy : ReasonCode::server_unavailable));
    co_return false;
  }

  AuthDecision decision;
  const codec::Connect& connect = protocol_.connect();
  const bool anonymous = !connect.username && !connect.password;
  if (!(settings_.allow_anonymous && anonymous) && context_->hooks().has(HookType::client_authenticate)) {
    HookParameter param = AuthenticateParam{info_, connect.username, connect.password};
    HookResult result = co_await context_->hooks().dispatch(HookType::client_authenticate, param);
    if (const auto* d = std::get_if<AuthDecision>(&result)) decision = *d;
  }
  if (closing_) co_return false;
  if (decision.outcome != AuthDecision::allow) {
    send(protocol_.refuse(decision.outcome == AuthDecision::bad_credentials ? ReasonCode::bad_user_name_or_password
                                                                           : ReasonCode::not_authorized));
    co_return false;
  }
  superuser_ = decision.superuser;
  co_return co_await open_session();
}

asio::awaitable<bool> Connection::open_session() {
  Registry& registry = context_->registry();
  engine::SessionLimits limits{settings_.max_queue_len, settings_.message_expiry};
  std::shared_ptr<engine::SessionOwner> self = shared_from_this();
  for (;;) {
    auto opened = registry.open(protocol_.client_id(), self, protocol_.clean_start(), protocol_.session_expiry(),
                                limits, protocol_.outbound_limits());
    if (opened) {
      session_ = std::move(opened->session);
      // Nothing is awaited between attaching and queueing the CONNACK, so the
      // writer sends the CONNACK before any delivery of the session.
      send(protocol_.accept(opened->present));
      admitted_ = true;
      handshaking_ = false;
      listener_->handshaking.fetch_sub(1, std::memory_order_relaxed);
      watchdog_timer_.cancel();  // from the handshake deadline to keep-alive
      if (opened->present) protocol_.restore_inbound_qos2(session_->take_inbound_qos2());
      publish_param_ = PublishParam{info_, {}, codec::QoS::at_most_once, false, false};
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
    begin_close(plan.error());
    co_return false;
  }
  const codec::QoS qos = publish.qos;
  const std::uint16_t packet_id = publish.packet_id;
  std::optional<ReasonCode> refusal;
  if (*plan == engine::PublishPlan::refuse) {
    refusal = protocol_.refusal();
  } else if (*plan == engine::PublishPlan::route) {
    HookRegistry& hooks = context_->hooks();
    if (!superuser_ && hooks.has(HookType::message_publish_authorize)) {
      PublishParam& param = std::get<PublishParam>(publish_param_);
      param.topic.assign(publish.topic);
      param.qos = publish.qos;
      param.retain = publish.retain;
      HookResult result = co_await hooks.dispatch(HookType::message_publish_authorize, publish_param_);
      if (closing_) co_return false;
      if (const auto* d = std::get_if<PublishDecision>(&result); d && !d->allowed) refusal = d->refusal;
    }
    if (!refusal) {
      engine::MessagePtr message = engine::make_message(std::move(publish), Clock::now());
      context_->registry().publish(message, session_->id());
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
      wake_writer();
      break;
  }
}

asio::awaitable<bool> Connection::on_subscribe(const codec::Subscribe& subscribe) {
  auto checks = protocol_.check_subscribe(subscribe);
  if (!checks) {
    begin_close(checks.error());
    co_return false;
  }
  Registry& registry = context_->registry();
  HookRegistry& hooks = context_->hooks();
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
  std::size_t held = settings_.max_subscriptions == 0 ? 0 : registry.router().subscriptions_of(session_->id()).size();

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
      request.connection = info_;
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
    if (!refusal && settings_.max_subscriptions != 0 && held >= settings_.max_subscriptions) {
      refusal = ReasonCode::quota_exceeded;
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
    const core::SubscribeResult made = registry.router().subscribe(session_->id(), entry.filter, options, identifier);
    if (made == core::SubscribeResult::created) ++held;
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
  }
  co_return true;
}

void Connection::on_unsubscribe(const codec::Unsubscribe& unsubscribe) {
  codec::Unsuback unsuback;
  unsuback.packet_id = unsubscribe.packet_id;
  const bool v5 = protocol_.version() == codec::Version::v5;
  for (const std::string& filter : unsubscribe.filters) {
    const bool valid = protocol_.valid_filter(filter);
    const bool removed = valid && context_->registry().router().unsubscribe(session_->id(), filter);
    if (v5) {
      unsuback.reason_codes.push_back(!valid    ? ReasonCode::topic_filter_invalid
                                      : removed ? ReasonCode::success
                                                : ReasonCode::no_subscription_existed);
    }
  }
  send(unsuback);
}

// -- Writing ------------------------------------------------------------------

void Connection::send(const codec::Packet& packet, codec::Version version) {
  (void)codec::encode(packet, version, control_);
  wake_writer();
}

void Connection::wake_writer() {
  if (writer_waiting_) wake_timer_.cancel();
}

void Connection::encode_outgoing(const engine::Outgoing& outgoing) {
  const codec::Version version = protocol_.version();
  if (outgoing.kind == engine::Outgoing::Kind::pubrel) {
    (void)codec::encode(codec::Pubrel{outgoing.packet_id, ReasonCode::success, {}}, version, wbuf_);
    return;
  }
  const codec::Publish& publish = outgoing.message->publish;
  if (!codec::encode_publish_head(publish, outgoing.delivery(), version, wbuf_)) return;
  const codec::Payload& payload = publish.payload;
  if (payload.size() <= inline_payload_limit) {
    wbuf_.insert(wbuf_.end(), payload.data(), payload.data() + payload.size());
  } else {
    pieces_.push_back(Piece{wbuf_.size(), payload.data(), payload.size()});
  }
}

bool Connection::prepare_batch() {
  outgoing_.clear();
  wbuf_.clear();
  pieces_.clear();
  buffers_.clear();
  wbuf_.swap(control_);  // control packets first
  if (!closing_ && admitted_ && session_) {
    session_->take(outgoing_, batch_items, Clock::now());
    for (const engine::Outgoing& outgoing : outgoing_) encode_outgoing(outgoing);
  }
  if (wbuf_.empty() && pieces_.empty()) return false;
  std::size_t start = 0;
  for (const Piece& piece : pieces_) {
    if (piece.offset > start) buffers_.emplace_back(wbuf_.data() + start, piece.offset - start);
    buffers_.emplace_back(piece.data, piece.size);
    start = piece.offset;
  }
  if (wbuf_.size() > start) buffers_.emplace_back(wbuf_.data() + start, wbuf_.size() - start);
  return true;
}

asio::awaitable<void> Connection::write_loop(std::shared_ptr<Connection> self) {
  Connection& c = *self;
  try {
    for (;;) {
      if (c.prepare_batch()) {
        c.writing_ = true;
        c.write_started_ = Clock::now();
        auto [ec, n] = co_await asio::async_write(c.socket_, c.buffers_, use_tuple);
        c.writing_ = false;
        if (ec) {
          c.abort();
          break;
        }
        continue;
      }
      if (c.closing_) break;
      c.writer_waiting_ = true;
      c.wake_timer_.expires_at(asio::steady_timer::time_point::max());
      co_await c.wake_timer_.async_wait(use_tuple);
      c.writer_waiting_ = false;
    }
  } catch (const std::exception&) {
    c.abort();
  }
  c.outgoing_.clear();
  c.writer_done_ = true;
  c.writer_exit_.set();
}

// -- Time-outs ----------------------------------------------------------------

asio::awaitable<void> Connection::watchdog(std::shared_ptr<Connection> self) {
  Connection& c = *self;
  const ListenerSettings& s = c.settings_;
  while (!c.finished_) {
    const Clock::time_point now = Clock::now();
    // Wakes at least once per send time-out, to see a write that hangs.
    Clock::time_point next = now + s.send_timeout;
    if (!c.admitted_) {
      const Clock::time_point deadline = std::min(c.accepted_at_ + s.handshake_timeout, c.last_read_at_ + s.idle_timeout);
      if (deadline <= now) c.abort();
      next = std::min(next, deadline);
    } else if (const auto keep_alive = c.protocol_.keep_alive_timeout(); keep_alive.count() > 0) {
      const Clock::time_point deadline = c.last_packet_at_ + keep_alive;
      if (deadline <= now) c.begin_close(ReasonCode::keep_alive_timeout);  // [MQTT-3.1.2-24]
      next = std::min(next, deadline);
    }
    if (c.writing_) {
      const Clock::time_point deadline = c.write_started_ + s.send_timeout;
      if (deadline <= now) c.abort();
      next = std::min(next, deadline);
    }
    if (c.closing_) {
      const Clock::time_point deadline = c.closing_since_ + s.send_timeout;
      if (deadline <= now) c.abort();
      next = std::min(next, deadline);
    }
    if (c.admitted_ && c.session_ && c.protocol_.version() == codec::Version::v3_1_1 && !c.closing_) {
      if (c.session_->retry_stale(now, s.message_retry_interval) > 0) c.wake_writer();
    }
    if (next <= now) next = now + std::chrono::milliseconds(100);
    c.watchdog_timer_.expires_at(next);
    co_await c.watchdog_timer_.async_wait(use_tuple);
  }
}

}  // namespace mqtt::net
