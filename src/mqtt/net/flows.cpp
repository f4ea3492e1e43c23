/*
 * Turns the frames of a connection into an Outcome: read on, or close with an optional reason.
 * dispatch answers the simple packets on the spot, while CONNECT, PUBLISH and SUBSCRIBE are handed
 * back for complete, which starts a coroutine that may suspend. The flows share the Peer behind
 * the Link: the handshake fills in its superuser flag and session, which later flows rely on.
 * Replies go out through link.send, and deliveries_ready marks that the session may have something
 * to deliver. After a hook has been awaited the code tests link.closing, because the connection
 * can end while a flow is suspended.
 */
#include "mqtt/net/flows.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mqtt/codec/decode.hpp"
#include "mqtt/codec/topic.hpp"

namespace mqtt::net {

namespace asio = boost::asio;
using codec::ReasonCode;
using engine::Clock;
using engine::Protocol;

namespace {

// Reports a bound the client met, which ends its connection.
void warn_bound(Link& link, engine::Warnings::Kind kind) {
  link.context().registry().warnings().report(kind, [&] {
    const ConnectionInfo about = link.info();
    const std::string_view what = kind == engine::Warnings::Kind::receive_maximum
                                      ? "more unacknowledged QoS 1/2 publications than Receive Maximum"
                                      : "packet properties larger than allowed once decoded";
    return fmt::format("client {} from {}: {}; connection closed", about.client_id, about.remote_address, what);
  });
}

// A packet of a connected client, or why the connection closes: it is
// malformed or one a client may not send.
std::variant<codec::Packet, Outcome> decode_packet(Link& link, std::uint8_t first_byte,
                                                   std::span<const std::uint8_t> body) {
  const Protocol& protocol = link.peer().protocol;
  auto decoded = codec::decode(first_byte, body, protocol.version(), protocol.properties_limit());
  if (!decoded) {
    if (decoded.error().code == ReasonCode::packet_too_large) {
      warn_bound(link, engine::Warnings::Kind::properties_too_large);
    }
    return Outcome::close(decoded.error().code);
  }
  if (!Protocol::client_may_send(codec::packet_type(*decoded))) return Outcome::close(ReasonCode::protocol_error);
  return std::move(*decoded);
}

void on_pubrec(Link& link, const codec::Pubrec& pubrec) {
  Peer& peer = link.peer();
  // The session's answer picks the reply. An unknown identifier still gets a PUBREL, so that the
  // client can finish its half of the exchange; only 5.0 can say why, since a 3.1.1 PUBREL has no
  // reason code. An ended exchange gets no reply and marks deliveries as ready instead.
  switch (peer.session->on_pubrec(pubrec.packet_id, pubrec.reason_code)) {
    case engine::Session::Pubrec::send_pubrel:
      link.send(codec::Pubrel{pubrec.packet_id, ReasonCode::success, {}});
      break;
    case engine::Session::Pubrec::unknown:
      link.send(codec::Pubrel{pubrec.packet_id,
                              peer.protocol.version() == codec::Version::v5 ? ReasonCode::packet_identifier_not_found
                                                                            : ReasonCode::success,
                              {}});
      break;
    case engine::Session::Pubrec::ended:
      peer.deliveries_ready = true;
      break;
  }
}

void on_unsubscribe(Link& link, const codec::Unsubscribe& unsubscribe) {
  Peer& peer = link.peer();
  codec::Unsuback unsuback;
  unsuback.packet_id = unsubscribe.packet_id;
  // All of the packet's filters go to the router at once: it looks them up
  // without blocking routing and locks it only for those the session holds.
  std::vector<std::string_view> valid;
  // The entries are views into the packet's own strings, so the packet must outlive this list and
  // its strings must not move.
  valid.reserve(unsubscribe.filters.size());
  for (const std::string& filter : unsubscribe.filters) {
    if (peer.protocol.valid_filter(filter)) valid.push_back(filter);
  }
  const std::vector<bool> removed = link.context().registry().router().unsubscribe(peer.session->id(), valid);
  if (peer.protocol.version() == codec::Version::v5) {
    std::size_t next = 0;
    for (const std::string& filter : unsubscribe.filters) {
      // The valid filters keep the packet's order, so one cursor pairs the results up again.
      // Addresses are compared rather than text, so a filter listed twice takes its own result
      // each time. For filters a, a malformed one and b, with removed = {true, false}, the codes
      // are success, topic_filter_invalid and no_subscription_existed.
      if (next < valid.size() && valid[next].data() == filter.data()) {
        unsuback.reason_codes.push_back(removed[next++] ? ReasonCode::success : ReasonCode::no_subscription_existed);
      } else {
        unsuback.reason_codes.push_back(ReasonCode::topic_filter_invalid);
      }
    }
  }
  link.send(unsuback);
}

// A packet that waits for nothing: acknowledgements, UNSUBSCRIBE, PINGREQ,
// DISCONNECT.
Outcome on_packet(Link& link, codec::Packet& packet) {
  Peer& peer = link.peer();
  switch (codec::packet_type(packet)) {
    case codec::PacketType::puback:
      // The flag is only raised here, not cleared: a false answer from the session must not undo a
      // wake-up that is still pending.
      if (peer.session->on_puback(std::get<codec::Puback>(packet).packet_id)) peer.deliveries_ready = true;
      return Outcome::read_on();
    case codec::PacketType::pubrec:
      on_pubrec(link, std::get<codec::Pubrec>(packet));
      return Outcome::read_on();
    case codec::PacketType::pubrel:
      link.send(peer.protocol.on_pubrel(std::get<codec::Pubrel>(packet)));
      return Outcome::read_on();
    case codec::PacketType::pubcomp:
      if (peer.session->on_pubcomp(std::get<codec::Pubcomp>(packet).packet_id)) peer.deliveries_ready = true;
      return Outcome::read_on();
    case codec::PacketType::unsubscribe:
      on_unsubscribe(link, std::get<codec::Unsubscribe>(packet));
      return Outcome::read_on();
    case codec::PacketType::pingreq:
      link.send(codec::Pingresp{});
      return Outcome::read_on();
    case codec::PacketType::disconnect: {
      auto verdict = peer.protocol.on_disconnect(std::get<codec::Disconnect>(packet));
      return Outcome::close(verdict ? std::nullopt : std::optional<ReasonCode>(verdict.error()));
    }
    default:
      return Outcome::close(ReasonCode::protocol_error);
  }
}

// Attaches the session, first ending a connection that holds it; `admit` is
// the authentication hook's last word, asked as the session is attached.
asio::awaitable<Outcome> open_session(Link& link, std::function<bool()> admit) {
  Peer& peer = link.peer();
  Protocol& protocol = peer.protocol;
  Registry& registry = link.context().registry();
  const ListenerSettings& settings = link.settings();
  engine::SessionLimits limits{settings.max_queue_len, settings.message_expiry, settings.max_queue_bytes};
  std::shared_ptr<engine::SessionOwner> owner = link.owner();
  // Each pass tries to attach; when another owner holds the session, that owner is ended and the
  // attempt is repeated. A loop is needed because yet another connection may take the session
  // during the wait. admit is passed without being moved, so that it is still there for the next
  // pass.
  for (;;) {
    auto opened = registry.open(protocol.client_id(), owner, protocol.clean_start(), protocol.session_expiry(), limits,
                                protocol.outbound_limits(), admit);
    if (opened && !opened->session) {
      registry.stats().connect(ConnectResult::not_authorized);
      link.send(protocol.refuse(ReasonCode::not_authorized));
      co_return Outcome::close();
    }
    if (opened) {
      peer.session = std::move(opened->session);
      // Nothing is awaited between attaching and queueing the CONNACK, so the
      // writer sends the CONNACK before any delivery of the session.
      link.send(protocol.accept(opened->present));
      registry.stats().connect(ConnectResult::accepted);
      peer.admitted = true;
      link.on_admitted();
      peer.deliveries_ready = true;  // deliveries left in flight by an earlier connection
      // Only a session that was already there has QoS 2 identifiers to carry over; they are needed
      // to recognise a PUBLISH the client repeats after reconnecting.
      if (opened->present) protocol.restore_inbound_qos2(peer.session->take_inbound_qos2());
      if (opened->discarded_will) {
        engine::PendingWill will = std::move(*opened->discarded_will);
        // The CONNACK is already queued, so the wait for the old will does not hold it up. The
        // connection may close meanwhile, hence the closing test in the return.
        co_await registry.publish_will(std::move(will));
      }
      co_return link.closing() ? Outcome::close() : Outcome::read_on();
    }
    // Another connection holds the session: end it first [MQTT-3.1.4-3].
    std::shared_ptr<engine::SessionOwner> holder = std::move(opened.error());
    holder->close(ReasonCode::session_taken_over);
    co_await holder->wait_ended();
    if (link.closing()) co_return Outcome::close();
  }
}

asio::awaitable<Outcome> handshake(Link& link, std::uint8_t first_byte, std::span<const std::uint8_t> body) {
  Peer& peer = link.peer();
  Protocol& protocol = peer.protocol;
  auto verdict = protocol.on_first_packet(first_byte, body);
  if (!verdict) {
    // Without a CONNACK in the error the connection closes with no reply. When there is one, it is
    // sent in the version the error carries rather than the one protocol reports.
    const std::optional<codec::Connack>& connack = verdict.error().connack;
    if (connack && connack->reason_code == ReasonCode::packet_too_large) {
      warn_bound(link, engine::Warnings::Kind::properties_too_large);
    }
    if (connack) {
      link.context().stats().connect(ConnectResult::refused_other);
      link.send(*connack, verdict.error().version);
    }
    co_return Outcome::close();
  }
  Context& context = link.context();
  // Overload is tested before the authentication hook, so a connection turned away for load costs
  // no hook call.
  if (context.overloaded()) {
    context.stats().connect(ConnectResult::overloaded);
    const bool v5 = protocol.version() == codec::Version::v5;
    link.send(protocol.refuse(v5 ? ReasonCode::server_busy : ReasonCode::server_unavailable));
    co_return Outcome::close();
  }

  AuthDecision decision;
  const codec::Connect& connect = protocol.connect();
  const bool anonymous = !connect.username && !connect.password;
  // The hook is skipped for a client with neither user name nor password where anonymous clients
  // are allowed, and where no hook is registered. A user name alone is enough to be asked about,
  // even with allow_anonymous on. If the hook is skipped, or answers with something other than an
  // AuthDecision, the decision keeps its default outcome, and that decides.
  if (!(link.settings().allow_anonymous && anonymous) && context.hooks().has(HookType::client_authenticate)) {
    HookParameter param = AuthenticateParam{link.info(), connect.username, connect.password};
    HookResult result = co_await context.hooks().dispatch(HookType::client_authenticate, param);
    if (auto* d = std::get_if<AuthDecision>(&result)) decision = std::move(*d);
  }
  // The connection may have begun to close while the hook was deciding; then no CONNACK is sent
  // and no connect result is counted.
  if (link.closing()) co_return Outcome::close();
  if (decision.outcome != AuthDecision::allow) {
    context.stats().connect(decision.outcome == AuthDecision::bad_credentials ? ConnectResult::bad_credentials
                                                                              : ConnectResult::not_authorized);
    link.send(protocol.refuse(decision.outcome == AuthDecision::bad_credentials ? ReasonCode::bad_user_name_or_password
                                                                               : ReasonCode::not_authorized));
    co_return Outcome::close();
  }
  peer.superuser = decision.superuser;
  co_return co_await open_session(link, std::move(decision.admit));
}

asio::awaitable<Outcome> on_publish(Link& link, codec::Publish& publish) {
  Peer& peer = link.peer();
  Protocol& protocol = peer.protocol;
  auto plan = protocol.on_publish(publish);
  if (!plan) {
    if (plan.error() == ReasonCode::receive_maximum_exceeded) warn_bound(link, engine::Warnings::Kind::receive_maximum);
    co_return Outcome::close(plan.error());
  }
  // These are copied now because publish is moved into the message further down, while the
  // acknowledgement at the end still needs them.
  const codec::QoS qos = publish.qos;
  const std::uint16_t packet_id = publish.packet_id;
  Stats& stats = link.context().stats();
  stats.received(qos);
  std::optional<ReasonCode> refusal;
  // A plan that is neither refuse nor route skips both branches: nothing is published, and only
  // the acknowledgement is left to send.
  if (*plan == engine::PublishPlan::refuse) {
    refusal = protocol.refusal();
    stats.dropped(DropReason::other);
  } else if (*plan == engine::PublishPlan::route) {
    HookRegistry& hooks = link.context().hooks();
    if (!peer.superuser && hooks.has(HookType::message_publish_authorize)) {
      // The parameter is built at the first publication put to the hook and kept on the peer, so
      // later ones refresh only topic, QoS and retain. The connection info stays the one taken at
      // that first time. Two publish flows of one link must not overlap, as they would share it.
      if (!peer.publish_param) {
        peer.publish_param =
            std::make_unique<HookParameter>(PublishParam{link.info(), {}, codec::QoS::at_most_once, false, false});
      }
      PublishParam& param = std::get<PublishParam>(*peer.publish_param);
      param.topic.assign(publish.topic);
      param.qos = publish.qos;
      param.retain = publish.retain;
      HookResult result = co_await hooks.dispatch(HookType::message_publish_authorize, *peer.publish_param);
      if (link.closing()) co_return Outcome::close();
      if (const auto* d = std::get_if<PublishDecision>(&result); d && !d->allowed) {
        refusal = d->refusal;
        stats.dropped(DropReason::not_authorized);
      }
    }
    if (!refusal) {
      engine::MessagePtr message = engine::make_message(std::move(publish), Clock::now());
      // A 5.0 client hears that a retained message over the store's bound
      // was refused; a 3.1.1 client, which cannot, has it delivered unretained.
      if (link.publish(message, protocol.version() == codec::Version::v5) == Registry::Published::refused) {
        refusal = ReasonCode::quota_exceeded;
        stats.dropped(DropReason::other);
      }
    }
  }
  if (std::optional<codec::Packet> ack = protocol.acknowledge(qos, packet_id, refusal)) link.send(*ack);
  co_return Outcome::read_on();
}

asio::awaitable<Outcome> on_subscribe(Link& link, const codec::Subscribe& subscribe) {
  Peer& peer = link.peer();
  Protocol& protocol = peer.protocol;
  // An error here ends the connection; otherwise there is one entry per filter, set to a reason
  // code where that filter is to be turned down by itself.
  auto checks = protocol.check_subscribe(subscribe);
  if (!checks) co_return Outcome::close(checks.error());
  Registry& registry = link.context().registry();
  HookRegistry& hooks = link.context().hooks();
  const ListenerSettings& settings = link.settings();
  const std::optional<std::uint32_t> identifier =
      subscribe.properties.subscription_identifiers.empty()
          ? std::nullopt
          : std::optional<std::uint32_t>(subscribe.properties.subscription_identifiers.front());

  struct RetainedRequest {
    std::string_view filter;
    codec::QoS granted;
  };
  // Retained messages are only noted down in the loop and fetched after the SUBACK has been
  // queued. The filters are views into the packet, which must outlive this flow.
  std::vector<RetainedRequest> retained_requests;
  codec::Suback suback;
  suback.packet_id = subscribe.packet_id;
  suback.reason_codes.reserve(subscribe.subscriptions.size());
  std::size_t over_limit = 0;

  // Each path that finishes a filter adds exactly one reason code, in the packet's order, because
  // the client matches codes to filters by position.
  for (std::size_t i = 0; i < subscribe.subscriptions.size(); ++i) {
    const codec::Subscription& entry = subscribe.subscriptions[i];
    if ((*checks)[i]) {
      suback.reason_codes.push_back(*(*checks)[i]);
      continue;
    }
    const std::optional<codec::SharedSubscription> shared = codec::parse_shared_subscription(entry.filter);
    codec::QoS granted = protocol.cap_qos(entry.options.qos);
    std::optional<ReasonCode> refusal;
    if (!peer.superuser && hooks.has(HookType::client_subscribe_authorize)) {
      SubscribeParam request;
      request.connection = link.info();
      request.filter = entry.filter;
      // For $share/g/a/b the hook sees g as the group, a/b as the topic filter and the whole
      // string as the filter.
      if (shared) request.share_group = std::string(shared->group);
      request.topic_filter = shared ? std::string(shared->filter) : entry.filter;
      request.qos = entry.options.qos;
      HookParameter param = std::move(request);
      HookResult result = co_await hooks.dispatch(HookType::client_subscribe_authorize, param);
      if (link.closing()) co_return Outcome::close();
      if (const auto* d = std::get_if<SubscribeDecision>(&result)) {
        if (d->granted) {
          granted = protocol.cap_qos(*d->granted);
        } else {
          refusal = d->refusal;
        }
      }
    }
    if (refusal) {
      // A refused filter never reaches the router, so a subscription the session already holds
      // under it stays as it was.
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
        registry.router().subscribe(peer.session->id(), entry.filter, options, identifier,
                                    core::SessionLimits{settings.max_subscriptions, settings.max_subscription_levels});
    if (made == core::SubscribeResult::over_limit) {
      // Counted here and reported once after the loop, so one packet makes a single report however
      // many filters it loses.
      ++over_limit;
      suback.reason_codes.push_back(ReasonCode::quota_exceeded);  // 0x80 in 3.1.1, by the encoder
      continue;
    }
    // The SUBACK codes for success are the QoS values themselves: granted QoS 1 becomes 0x01.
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
  link.send(suback);
  if (over_limit != 0) {
    registry.warnings().report(engine::Warnings::Kind::subscriptions, [&] {
      const ConnectionInfo about = link.info();
      return fmt::format(
          "subscription limit ({} filters, {} levels per session) reached by client {} from {}: refused {} topic "
          "filter(s)",
          settings.max_subscriptions, settings.max_subscription_levels, about.client_id, about.remote_address,
          over_limit);
    });
  }

  if (!retained_requests.empty()) {
    std::vector<engine::MessagePtr> messages;
    const Clock::time_point now = Clock::now();
    // The span points into identifier itself, so it holds only while this frame lives; without an
    // identifier it stays empty.
    std::span<const std::uint32_t> identifiers;
    if (identifier) identifiers = std::span<const std::uint32_t>(&*identifier, 1);
    for (const RetainedRequest& request : retained_requests) {
      messages.clear();
      registry.retained().match(request.filter, messages);
      // Filters are handled one by one, so a retained message at a/b is queued twice for a packet
      // with both a/b and a/#.
      for (const engine::MessagePtr& message : messages) {
        // The lower of the two wins: a message published with QoS 2 that matches a filter granted
        // QoS 1 is queued with QoS 1.
        const auto qos = static_cast<codec::QoS>(
            std::min(static_cast<std::uint8_t>(message->publish.qos), static_cast<std::uint8_t>(request.granted)));
        peer.session->enqueue(message, qos, true, identifiers, now);  // [MQTT-3.3.1-8]
      }
    }
    peer.deliveries_ready = true;
  }
  co_return Outcome::read_on();
}

}  // namespace

std::variant<Outcome, Waiting> dispatch(Link& link, std::uint8_t first_byte, std::span<const std::uint8_t> body) {
  // Before CONNECT the protocol version is unknown, so the frame is passed on undecoded and the
  // handshake does the decoding.
  if (link.peer().protocol.phase() == Protocol::Phase::awaiting_connect) {
    return Waiting{Waiting::Flow::handshake, first_byte, body, std::nullopt};
  }
  std::variant<codec::Packet, Outcome> decoded = decode_packet(link, first_byte, body);
  if (Outcome* refused = std::get_if<Outcome>(&decoded)) return *refused;
  codec::Packet& packet = std::get<codec::Packet>(decoded);
  switch (codec::packet_type(packet)) {
    case codec::PacketType::publish:
      return Waiting{Waiting::Flow::publish, first_byte, body, std::move(packet)};
    case codec::PacketType::subscribe:
      return Waiting{Waiting::Flow::subscribe, first_byte, body, std::move(packet)};
    default:
      return on_packet(link, packet);
  }
}

asio::awaitable<Outcome> complete(Link& link, Waiting& waiting) {
  // Not a coroutine itself: the flow's is the only frame.
  switch (waiting.flow) {
    case Waiting::Flow::publish:
      // The packet is read without a test, as dispatch fills it in for PUBLISH and SUBSCRIBE. The
      // coroutine keeps a reference into waiting rather than a copy.
      return on_publish(link, std::get<codec::Publish>(*waiting.packet));
    case Waiting::Flow::subscribe:
      return on_subscribe(link, std::get<codec::Subscribe>(*waiting.packet));
    case Waiting::Flow::handshake:
      break;
  }
  return handshake(link, waiting.first_byte, waiting.body);
}

}  // namespace mqtt::net
