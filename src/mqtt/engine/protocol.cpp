#include "mqtt/engine/protocol.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <random>
#include <utility>

#include "mqtt/codec/decode.hpp"
#include "mqtt/codec/topic.hpp"

namespace mqtt::engine {

using codec::ReasonCode;
using codec::Version;

namespace {

std::uint64_t process_salt() {
  static const std::uint64_t salt = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return salt;
}

std::size_t level_count(std::string_view topic) {
  return static_cast<std::size_t>(std::count(topic.begin(), topic.end(), '/')) + 1;
}

}  // namespace

std::string assign_client_id(ConnectionId connection) {
  return fmt::format("auto-{:016x}-{}", process_salt(), connection);
}

Protocol::Protocol(const ListenerSettings& settings, ConnectionId connection)
    : settings_(settings), connection_(connection) {}

Protocol::Extras& Protocol::extras() {
  if (!extras_) extras_ = std::make_unique<Extras>();
  return *extras_;
}

void Protocol::set_session_expiry(std::chrono::seconds expiry, bool capped) {
  if (capped && settings_.max_session_expiry.count() > 0) expiry = std::min(expiry, settings_.max_session_expiry);
  session_expiry_s_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(expiry.count(), 0, 0xFFFFFFFF));
}

ConnectRefusal Protocol::refusal_connack(ReasonCode reason) const {
  codec::Connack connack;
  connack.reason_code = reason;  // session present stays 0 [MQTT-3.2.2-6]
  return ConnectRefusal{connack, version_};
}

std::expected<void, ConnectRefusal> Protocol::on_first_packet(std::uint8_t first_byte,
                                                              std::span<const std::uint8_t> body) {
  if (first_byte >> 4 != static_cast<unsigned>(codec::PacketType::connect) ||
      (first_byte & 0x0F) != codec::required_flags(codec::PacketType::connect)) {
    phase_ = Phase::ended;
    return std::unexpected(ConnectRefusal{});
  }
  auto decoded = codec::decode_connect(body, properties_limit());
  if (!decoded) {
    phase_ = Phase::ended;
    if (decoded.error().code == ReasonCode::unsupported_protocol_version) {
      // Answered in the 3.1.1 form whatever was asked [MQTT-3.1.2-2].
      return std::unexpected(ConnectRefusal{codec::Connack{false, ReasonCode::unsupported_protocol_version, {}},
                                            Version::v3_1_1});
    }
    // A 5.0 client may hear why [MQTT-4.13.1-1]; a 3.1.1 one is just closed.
    if (codec::connect_version(body) == Version::v5) {
      return std::unexpected(ConnectRefusal{codec::Connack{false, decoded.error().code, {}}, Version::v5});
    }
    return std::unexpected(ConnectRefusal{});
  }
  return on_connect(std::move(*decoded));
}

std::expected<void, ConnectRefusal> Protocol::on_connect(codec::Connect connect) {
  connect_ = std::make_unique<codec::Connect>(std::move(connect));
  codec::Connect& c = *connect_;
  version_ = c.version;
  clean_start_ = c.clean_start;
  phase_ = Phase::ended;
  const bool v5 = version_ == Version::v5;

  if (v5 && c.properties.authentication_method) {
    return std::unexpected(refusal_connack(ReasonCode::bad_authentication_method));
  }
  if (c.client_id.empty()) {
    if (!v5 && !c.clean_start) {
      return std::unexpected(refusal_connack(ReasonCode::client_identifier_not_valid));  // [MQTT-3.1.3-8]
    }
    c.client_id = assign_client_id(connection_);  // [MQTT-3.1.3-6] [MQTT-3.2.2-16]
    client_id_assigned_ = true;
  } else if (c.client_id.size() > settings_.max_client_id_len) {
    return std::unexpected(refusal_connack(ReasonCode::client_identifier_not_valid));
  }
  if (c.will) {
    if (static_cast<std::uint8_t>(c.will->qos) > settings_.max_qos) {
      if (v5) return std::unexpected(refusal_connack(ReasonCode::qos_not_supported));  // [MQTT-3.2.2-12]
      c.will->qos = static_cast<codec::QoS>(settings_.max_qos);
    }
    if (const std::uint32_t delay = c.will->properties.will_delay_interval.value_or(0); delay > 0) {
      extras().will_delay_s = delay;
    }
    // Not a property of the PUBLISH the will becomes.
    c.will->properties.will_delay_interval.reset();
  }

  std::uint16_t keep_alive = c.keep_alive;
  const bool too_long = keep_alive > settings_.max_keepalive;
  const bool refused_zero = keep_alive == 0 && !settings_.allow_zero_keepalive;
  if (too_long || refused_zero) {
    // 3.1.1 has no way to tell the client another value.
    if (!v5) return std::unexpected(refusal_connack(ReasonCode::client_identifier_not_valid));
    keep_alive = settings_.max_keepalive;
    server_keep_alive_ = keep_alive;  // [MQTT-3.2.2-21]
  }
  keep_alive_timeout_ms_ = static_cast<std::uint32_t>(
      std::clamp(keep_alive * 1000.0 * settings_.keepalive_backoff * 2.0, 0.0, double{0xFFFFFFFF}));

  if (v5) {
    std::uint32_t asked = c.properties.session_expiry_interval.value_or(0);
    session_expiry_was_zero_ = asked == 0;
    set_session_expiry(std::chrono::seconds{asked});
    client_receive_maximum_ = c.properties.receive_maximum.value_or(65535);
    client_max_packet_size_ = c.properties.maximum_packet_size.value_or(codec::no_packet_size_limit);
  } else {
    session_expiry_s_ = 0;
    if (!c.clean_start) set_session_expiry(settings_.session_expiry, false);
    session_expiry_was_zero_ = false;
  }
  phase_ = Phase::authenticating;
  return {};
}

codec::Connack Protocol::refuse(ReasonCode reason) {
  phase_ = Phase::ended;
  connect_.reset();
  return *refusal_connack(reason).connack;
}

codec::Connack Protocol::accept(bool session_present) {
  phase_ = Phase::connected;
  codec::Connack connack;
  connack.session_present = session_present;
  std::unique_ptr<codec::Connect> connect = std::move(connect_);
  if (connect && connect->will) extras().will = std::make_unique<codec::Will>(std::move(*connect->will));
  if (version_ != Version::v5) return connack;
  codec::Properties& p = connack.properties;
  p.receive_maximum = settings_.receive_maximum;
  if (settings_.max_qos < 2) p.maximum_qos = settings_.max_qos;
  p.retain_available = true;
  p.maximum_packet_size = settings_.max_packet_size;
  p.topic_alias_maximum = topic_alias_maximum();
  p.wildcard_subscription_available = true;
  p.subscription_identifier_available = true;
  p.shared_subscription_available = settings_.shared_subscriptions;
  if (server_keep_alive_) p.server_keep_alive = server_keep_alive_;
  if (client_id_assigned_ && connect) p.assigned_client_identifier = std::move(connect->client_id);
  const std::optional<std::uint32_t> asked = connect ? connect->properties.session_expiry_interval : std::nullopt;
  if (asked && session_expiry_s_ != *asked) p.session_expiry_interval = session_expiry_s_;
  return connack;
}

std::size_t Protocol::properties_limit() const {
  return settings_.max_properties_bytes == 0 ? codec::no_properties_limit : settings_.max_properties_bytes;
}

OutboundLimits Protocol::outbound_limits() const {
  OutboundLimits limits;
  limits.version = version_;
  limits.window = std::min(settings_.max_inflight, client_receive_maximum_);  // [MQTT-3.3.4-7]
  limits.max_packet_size = client_max_packet_size_;
  // Fewer than 65535 in flight, so that a free packet identifier always exists.
  limits.window = std::clamp<std::uint16_t>(limits.window, 1, 65534);
  return limits;
}

std::uint16_t Protocol::topic_alias_maximum() const {
  return settings_.max_topic_aliases == 0 ? default_topic_alias_maximum : settings_.max_topic_aliases;
}

bool Protocol::too_many_levels(std::string_view topic) const {
  return settings_.max_topic_levels != 0 && level_count(topic) > settings_.max_topic_levels;
}

bool Protocol::client_may_send(codec::PacketType type) {
  using codec::PacketType;
  switch (type) {
    case PacketType::publish:
    case PacketType::puback:
    case PacketType::pubrec:
    case PacketType::pubrel:
    case PacketType::pubcomp:
    case PacketType::subscribe:
    case PacketType::unsubscribe:
    case PacketType::pingreq:
    case PacketType::disconnect:
      return true;
    default:
      return false;
  }
}

std::expected<PublishPlan, ReasonCode> Protocol::on_publish(codec::Publish& publish) {
  const bool v5 = version_ == Version::v5;
  if (v5) {
    codec::Properties& p = publish.properties;
    if (!p.subscription_identifiers.empty()) return std::unexpected(ReasonCode::protocol_error);  // [MQTT-3.3.4-6]
    if (p.topic_alias) {
      const std::uint16_t alias = *p.topic_alias;
      if (alias == 0 || alias > topic_alias_maximum()) {
        return std::unexpected(ReasonCode::topic_alias_invalid);  // [MQTT-3.2.2-17] [MQTT-3.3.2-8]
      }
      std::vector<std::string>& aliases = extras().topic_aliases;
      if (aliases.size() <= alias) aliases.resize(std::size_t{alias} + 1);
      if (publish.topic.empty()) {
        if (aliases[alias].empty()) return std::unexpected(ReasonCode::protocol_error);
        publish.topic = aliases[alias];
      } else {
        aliases[alias] = publish.topic;
      }
      p.topic_alias.reset();
    }
  }
  if (static_cast<std::uint8_t>(publish.qos) > settings_.max_qos) {
    return std::unexpected(ReasonCode::qos_not_supported);  // [MQTT-3.2.2-11]
  }
  if (publish.qos == codec::QoS::exactly_once && extras_ &&
      std::binary_search(extras_->awaiting_pubrel.begin(), extras_->awaiting_pubrel.end(), publish.packet_id)) {
    return PublishPlan::duplicate;
  }
  // Packets are handled one at a time and a QoS 1 PUBLISH is acknowledged
  // before the next is read, so what a client has unacknowledged is this
  // PUBLISH and the QoS 2 ones awaiting PUBREL. 5.0 [MQTT-3.3.4-9]; a 3.1.1
  // client is held to the same bound, which also bounds the ids kept here.
  if (publish.qos != codec::QoS::at_most_once && awaiting_pubrel() >= settings_.receive_maximum) {
    return std::unexpected(ReasonCode::receive_maximum_exceeded);
  }
  if (too_many_levels(publish.topic)) {
    refusal_ = ReasonCode::topic_name_invalid;
    return PublishPlan::refuse;
  }
  return PublishPlan::route;
}

std::optional<codec::Packet> Protocol::acknowledge(codec::QoS qos, std::uint16_t packet_id,
                                                   std::optional<ReasonCode> refusal) {
  const bool v5 = version_ == Version::v5;
  const ReasonCode code = v5 && refusal ? *refusal : ReasonCode::success;
  switch (qos) {
    case codec::QoS::at_most_once:
      return std::nullopt;
    case codec::QoS::at_least_once:
      return codec::Puback{packet_id, code, {}};
    case codec::QoS::exactly_once:
      if (!codec::is_failure(code)) {
        std::vector<std::uint16_t>& awaiting = extras().awaiting_pubrel;
        auto at = std::lower_bound(awaiting.begin(), awaiting.end(), packet_id);
        if (at == awaiting.end() || *at != packet_id) awaiting.insert(at, packet_id);
      }
      return codec::Pubrec{packet_id, code, {}};
  }
  return std::nullopt;
}

codec::Pubcomp Protocol::on_pubrel(const codec::Pubrel& pubrel) {
  if (extras_) {
    std::vector<std::uint16_t>& awaiting = extras_->awaiting_pubrel;
    auto at = std::lower_bound(awaiting.begin(), awaiting.end(), pubrel.packet_id);
    if (at != awaiting.end() && *at == pubrel.packet_id) {
      awaiting.erase(at);
      return codec::Pubcomp{pubrel.packet_id, ReasonCode::success, {}};
    }
  }
  const bool v5 = version_ == Version::v5;
  return codec::Pubcomp{pubrel.packet_id, v5 ? ReasonCode::packet_identifier_not_found : ReasonCode::success, {}};
}

std::expected<std::vector<std::optional<ReasonCode>>, ReasonCode> Protocol::check_subscribe(
    const codec::Subscribe& subscribe) const {
  std::vector<std::optional<ReasonCode>> verdicts;
  verdicts.reserve(subscribe.subscriptions.size());
  for (const codec::Subscription& entry : subscribe.subscriptions) {
    if (!codec::is_valid_topic_filter(entry.filter)) {
      verdicts.emplace_back(ReasonCode::topic_filter_invalid);
      continue;
    }
    std::string_view filter = entry.filter;
    if (auto shared = codec::parse_shared_subscription(entry.filter)) {
      if (entry.options.no_local) return std::unexpected(ReasonCode::protocol_error);  // [MQTT-3.8.3-4]
      if (!settings_.shared_subscriptions) {
        verdicts.emplace_back(ReasonCode::shared_subscriptions_not_supported);
        continue;
      }
      filter = shared->filter;
    }
    if (too_many_levels(filter)) {
      verdicts.emplace_back(ReasonCode::topic_filter_invalid);
      continue;
    }
    verdicts.emplace_back(std::nullopt);
  }
  return verdicts;
}

codec::QoS Protocol::cap_qos(codec::QoS requested) const {
  return static_cast<codec::QoS>(std::min(static_cast<std::uint8_t>(requested), settings_.max_qos));
}

bool Protocol::valid_filter(std::string_view filter) const { return codec::is_valid_topic_filter(filter); }

std::expected<void, ReasonCode> Protocol::on_disconnect(const codec::Disconnect& disconnect) {
  if (version_ == Version::v5) {
    if (auto expiry = disconnect.properties.session_expiry_interval) {
      if (session_expiry_was_zero_ && *expiry != 0) {
        return std::unexpected(ReasonCode::protocol_error);  // [MQTT-3.14.2-2]
      }
      set_session_expiry(std::chrono::seconds{*expiry});
    }
    will_removed_ = disconnect.reason_code == ReasonCode::normal_disconnection;
  } else {
    will_removed_ = true;  // [MQTT-3.1.2-10]
  }
  return {};
}

std::optional<codec::Will> Protocol::take_will() {
  if (will_removed_ || !extras_ || !extras_->will || phase_ != Phase::connected) return std::nullopt;
  std::unique_ptr<codec::Will> will = std::move(extras_->will);
  return std::move(*will);
}

std::chrono::seconds Protocol::will_delay() const {
  return std::chrono::seconds(extras_ ? extras_->will_delay_s : 0);
}

std::optional<codec::Disconnect> Protocol::server_disconnect(ReasonCode reason) const {
  if (version_ != Version::v5 || phase_ != Phase::connected) return std::nullopt;
  return codec::Disconnect{reason, {}};
}

std::vector<std::uint16_t> Protocol::release_inbound_qos2() {
  return extras_ ? std::exchange(extras_->awaiting_pubrel, {}) : std::vector<std::uint16_t>{};
}

void Protocol::restore_inbound_qos2(std::vector<std::uint16_t> ids) {
  if (ids.empty() && !extras_) return;
  std::sort(ids.begin(), ids.end());
  extras().awaiting_pubrel = std::move(ids);
}

}  // namespace mqtt::engine
