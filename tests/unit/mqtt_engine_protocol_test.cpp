// The per-connection protocol rules: the CONNECT handshake in both versions,
// keep-alive, the inbound QoS 1/2 exchanges (exactly once for QoS 2), the
// Receive Maximum, topic aliases, SUBSCRIBE checks and when the will goes out.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mqtt/codec/codec.hpp"
#include "mqtt/engine/protocol.hpp"

namespace mqtt::engine {
namespace {

using codec::ReasonCode;
using codec::Version;
using Bytes = std::vector<std::uint8_t>;

Bytes encoded(const codec::Packet& packet, Version version) {
  Bytes out;
  EXPECT_TRUE(codec::encode(packet, version, out).has_value());
  return out;
}

// Feeds whole packet bytes to the handshake, as the connection does.
std::expected<void, ConnectRefusal> first_packet(Protocol& protocol, const Bytes& bytes) {
  auto frame = codec::peek_frame(bytes, codec::no_packet_size_limit);
  EXPECT_TRUE(frame && frame->complete);
  return protocol.on_first_packet(frame->first_byte, frame->body(bytes));
}

codec::Connect connect_packet(Version version, std::string client_id = "c1", bool clean = true) {
  codec::Connect c;
  c.version = version;
  c.client_id = std::move(client_id);
  c.clean_start = clean;
  c.keep_alive = 60;
  return c;
}

codec::Publish publish_packet(std::string topic, codec::QoS qos, std::uint16_t packet_id) {
  codec::Publish p;
  p.topic = std::move(topic);
  p.payload = codec::Payload(std::string_view("x"));
  p.qos = qos;
  p.packet_id = packet_id;
  return p;
}

// A protocol that has admitted a client of `version`.
struct Connected {
  explicit Connected(Version version, ListenerSettings s = {}) : settings(std::move(s)), protocol(settings, 7) {
    EXPECT_TRUE(protocol.on_connect(connect_packet(version)).has_value());
    protocol.accept(false);
  }
  ListenerSettings settings;
  Protocol protocol;
};

TEST(ProtocolHandshake, AcceptsBothVersionsOnOneListener) {
  ListenerSettings settings;
  Protocol v3(settings, 1);
  ASSERT_TRUE(first_packet(v3, encoded(connect_packet(Version::v5), Version::v3_1_1)).has_value());
  EXPECT_EQ(v3.version(), Version::v3_1_1);
  EXPECT_EQ(v3.phase(), Protocol::Phase::authenticating);
  // A 3.1.1 CONNACK carries only the flags and the return code.
  EXPECT_EQ(encoded(v3.accept(false), Version::v3_1_1), (Bytes{0x20, 0x02, 0x00, 0x00}));
  EXPECT_EQ(v3.phase(), Protocol::Phase::connected);

  Protocol v5(settings, 2);
  ASSERT_TRUE(first_packet(v5, encoded(connect_packet(Version::v5), Version::v5)).has_value());
  const codec::Connack connack = v5.accept(true);
  EXPECT_TRUE(connack.session_present);
  const codec::Properties& p = connack.properties;
  EXPECT_EQ(p.topic_alias_maximum, 16);
  EXPECT_EQ(p.maximum_packet_size, settings.max_packet_size);
  EXPECT_EQ(p.retain_available, true);
  EXPECT_EQ(p.wildcard_subscription_available, true);
  EXPECT_EQ(p.subscription_identifier_available, true);
  EXPECT_EQ(p.shared_subscription_available, true);
  EXPECT_FALSE(p.maximum_qos.has_value());  // only sent when below 2
  EXPECT_FALSE(p.server_keep_alive.has_value());
  EXPECT_FALSE(p.assigned_client_identifier.has_value());
}

struct RefusedConnect {
  std::string name;
  Bytes bytes;
  // The CONNACK bytes expected, empty for closing without an answer.
  Bytes connack;
};

class ProtocolRefusedConnect : public ::testing::TestWithParam<RefusedConnect> {};

TEST_P(ProtocolRefusedConnect, AnswersAsTheStandardSays) {
  ListenerSettings settings;
  settings.max_client_id_len = 8;
  Protocol protocol(settings, 1);
  auto verdict = first_packet(protocol, GetParam().bytes);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(protocol.phase(), Protocol::Phase::ended);
  if (GetParam().connack.empty()) {
    EXPECT_FALSE(verdict.error().connack.has_value());
  } else {
    ASSERT_TRUE(verdict.error().connack.has_value());
    EXPECT_EQ(encoded(*verdict.error().connack, verdict.error().version), GetParam().connack);
  }
}

codec::Connect with_auth_method() {
  codec::Connect c = connect_packet(Version::v5);
  c.properties.authentication_method = "SCRAM-SHA-1";
  return c;
}

Bytes v5_connect_with_level(std::uint8_t level) {
  Bytes b = encoded(connect_packet(Version::v5), Version::v3_1_1);
  b[8] = level;  // the protocol level follows 0x10, length, and "\0\4MQTT"
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolRefusedConnect,
    ::testing::Values(
        RefusedConnect{"first_packet_not_connect", {0xC0, 0x00}, {}},  // [MQTT-3.1.0-1]
        RefusedConnect{"protocol_level_3", v5_connect_with_level(3), {0x20, 0x02, 0x00, 0x01}},
        RefusedConnect{"protocol_level_6", v5_connect_with_level(6), {0x20, 0x02, 0x00, 0x01}},
        // A persistent session needs a client id in 3.1.1 [MQTT-3.1.3-8].
        RefusedConnect{"v3_empty_id_keeping_session",
                       encoded(connect_packet(Version::v3_1_1, "", false), Version::v3_1_1),
                       {0x20, 0x02, 0x00, 0x02}},
        RefusedConnect{"v3_id_too_long", encoded(connect_packet(Version::v3_1_1, "123456789"), Version::v3_1_1),
                       {0x20, 0x02, 0x00, 0x02}},
        RefusedConnect{"v5_id_too_long", encoded(connect_packet(Version::v5, "123456789"), Version::v5),
                       {0x20, 0x03, 0x00, 0x85, 0x00}},
        RefusedConnect{"v5_enhanced_authentication", encoded(with_auth_method(), Version::v5),
                       {0x20, 0x03, 0x00, 0x8C, 0x00}},
        // Reserved flag set: a 5.0 client hears Malformed Packet, 3.1.1 is closed.
        RefusedConnect{"v5_malformed", [] { Bytes b = encoded(connect_packet(Version::v5), Version::v5); b[9] |= 1; return b; }(),
                       {0x20, 0x03, 0x00, 0x81, 0x00}},
        RefusedConnect{"v3_malformed", [] { Bytes b = encoded(connect_packet(Version::v3_1_1), Version::v3_1_1); b[9] |= 1; return b; }(),
                       {}}),
    [](const auto& info) { return info.param.name; });

TEST(ProtocolHandshake, AssignsAnIdentifierToAClientWithoutOne) {
  ListenerSettings settings;
  Protocol v3(settings, 41);
  ASSERT_TRUE(v3.on_connect(connect_packet(Version::v3_1_1, "")).has_value());  // [MQTT-3.1.3-6]
  EXPECT_TRUE(v3.client_id_assigned());
  EXPECT_FALSE(v3.client_id().empty());

  // 5.0 assigns one whatever Clean Start says, and names it in the CONNACK.
  Protocol v5(settings, 42);
  ASSERT_TRUE(v5.on_connect(connect_packet(Version::v5, "", false)).has_value());
  const std::string assigned = v5.client_id();
  EXPECT_NE(assigned, v3.client_id());
  EXPECT_EQ(v5.accept(false).properties.assigned_client_identifier, assigned);  // [MQTT-3.2.2-16]
}

TEST(ProtocolHandshake, AuthenticationRefusalsInEachVersion) {
  ListenerSettings settings;
  struct Case {
    Version version;
    ReasonCode reason;
    Bytes connack;
  };
  for (const Case& c : {Case{Version::v3_1_1, ReasonCode::not_authorized, {0x20, 0x02, 0x00, 0x05}},
                        Case{Version::v3_1_1, ReasonCode::bad_user_name_or_password, {0x20, 0x02, 0x00, 0x04}},
                        Case{Version::v3_1_1, ReasonCode::server_unavailable, {0x20, 0x02, 0x00, 0x03}},
                        Case{Version::v5, ReasonCode::not_authorized, {0x20, 0x03, 0x00, 0x87, 0x00}},
                        Case{Version::v5, ReasonCode::server_busy, {0x20, 0x03, 0x00, 0x89, 0x00}}}) {
    Protocol protocol(settings, 1);
    ASSERT_TRUE(protocol.on_connect(connect_packet(c.version)).has_value());
    EXPECT_EQ(encoded(protocol.refuse(c.reason), c.version), c.connack);
    EXPECT_EQ(protocol.phase(), Protocol::Phase::ended);
    EXPECT_FALSE(protocol.server_disconnect(ReasonCode::protocol_error).has_value());  // [MQTT-3.14.0-1]
  }
}

TEST(ProtocolHandshake, WillQosAboveTheMaximum) {
  ListenerSettings settings;
  settings.max_qos = 1;
  codec::Connect c = connect_packet(Version::v5);
  c.will = codec::Will{"w", codec::Payload(std::string_view("bye")), codec::QoS::exactly_once, false, {}};
  Protocol v5(settings, 1);
  auto refused = v5.on_connect(c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().connack->reason_code, ReasonCode::qos_not_supported);  // [MQTT-3.2.2-12]

  // 3.1.1 cannot say so: the will is kept at the highest QoS offered.
  c.version = Version::v3_1_1;
  Protocol v3(settings, 2);
  ASSERT_TRUE(v3.on_connect(c).has_value());
  EXPECT_EQ(v3.connect().will->qos, codec::QoS::at_least_once);
}

TEST(ProtocolKeepAlive, TimeoutIsOneAndAHalfKeepAlives) {
  struct Case {
    std::uint16_t keep_alive;
    std::chrono::milliseconds timeout;
  };
  for (const Case& c : {Case{60, std::chrono::milliseconds(90'000)}, Case{1, std::chrono::milliseconds(1'500)},
                        Case{0, std::chrono::milliseconds(0)}}) {
    ListenerSettings settings;
    Protocol protocol(settings, 1);
    codec::Connect connect = connect_packet(Version::v3_1_1);
    connect.keep_alive = c.keep_alive;
    ASSERT_TRUE(protocol.on_connect(connect).has_value());
    EXPECT_EQ(protocol.keep_alive_timeout(), c.timeout) << c.keep_alive;  // [MQTT-3.1.2-24]
  }
}

TEST(ProtocolKeepAlive, CappedByTheListener) {
  ListenerSettings settings;
  settings.max_keepalive = 30;
  settings.allow_zero_keepalive = false;
  for (std::uint16_t asked : {std::uint16_t{0}, std::uint16_t{600}}) {
    codec::Connect connect = connect_packet(Version::v5);
    connect.keep_alive = asked;
    Protocol v5(settings, 1);
    ASSERT_TRUE(v5.on_connect(connect).has_value());
    EXPECT_EQ(v5.keep_alive_timeout(), std::chrono::milliseconds(45'000));
    EXPECT_EQ(v5.accept(false).properties.server_keep_alive, 30);  // [MQTT-3.2.2-21]

    // 3.1.1 has no Server Keep Alive: the client is refused.
    connect.version = Version::v3_1_1;
    Protocol v3(settings, 2);
    auto refused = v3.on_connect(connect);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(encoded(*refused.error().connack, Version::v3_1_1), (Bytes{0x20, 0x02, 0x00, 0x02}));
  }
}

TEST(ProtocolPublish, QoS1IsRoutedAndAcknowledged) {
  Connected c(Version::v5);
  codec::Publish p = publish_packet("a/b", codec::QoS::at_least_once, 5);
  EXPECT_EQ(c.protocol.on_publish(p), PublishPlan::route);
  EXPECT_EQ(c.protocol.acknowledge(p.qos, p.packet_id, std::nullopt),
            codec::Packet(codec::Puback{5, ReasonCode::success, {}}));
  EXPECT_EQ(c.protocol.acknowledge(codec::QoS::at_most_once, 0, std::nullopt), std::nullopt);
}

TEST(ProtocolPublish, QoS2IsDeliveredExactlyOnce) {
  Connected c(Version::v3_1_1);
  codec::Publish p = publish_packet("a/b", codec::QoS::exactly_once, 9);
  ASSERT_EQ(c.protocol.on_publish(p), PublishPlan::route);
  EXPECT_EQ(c.protocol.acknowledge(p.qos, 9, std::nullopt), codec::Packet(codec::Pubrec{9, ReasonCode::success, {}}));

  // The same packet again, DUP or not, before PUBREL: acknowledged, not routed [MQTT-4.3.3-9].
  codec::Publish again = publish_packet("a/b", codec::QoS::exactly_once, 9);
  again.dup = true;
  EXPECT_EQ(c.protocol.on_publish(again), PublishPlan::duplicate);
  EXPECT_EQ(c.protocol.acknowledge(again.qos, 9, std::nullopt), codec::Packet(codec::Pubrec{9, ReasonCode::success, {}}));

  EXPECT_EQ(c.protocol.on_pubrel(codec::Pubrel{9, ReasonCode::success, {}}), (codec::Pubcomp{9, ReasonCode::success, {}}));
  EXPECT_EQ(c.protocol.awaiting_pubrel(), 0u);
  // After PUBCOMP the identifier is free: a new message with it is new.
  EXPECT_EQ(c.protocol.on_publish(p), PublishPlan::route);
}

TEST(ProtocolPublish, PubrelForAnUnknownIdentifier) {
  Connected v5(Version::v5);
  EXPECT_EQ(v5.protocol.on_pubrel(codec::Pubrel{3, ReasonCode::success, {}}).reason_code,
            ReasonCode::packet_identifier_not_found);
  Connected v3(Version::v3_1_1);
  EXPECT_EQ(v3.protocol.on_pubrel(codec::Pubrel{3, ReasonCode::success, {}}).reason_code, ReasonCode::success);
}

TEST(ProtocolPublish, RefusedPublicationsAreAcknowledgedPerVersion) {
  // 5.0 hears the refusal, and a refused QoS 2 exchange ends at its PUBREC.
  Connected v5(Version::v5);
  EXPECT_EQ(v5.protocol.acknowledge(codec::QoS::at_least_once, 1, ReasonCode::not_authorized),
            codec::Packet(codec::Puback{1, ReasonCode::not_authorized, {}}));
  EXPECT_EQ(v5.protocol.acknowledge(codec::QoS::exactly_once, 2, ReasonCode::not_authorized),
            codec::Packet(codec::Pubrec{2, ReasonCode::not_authorized, {}}));
  EXPECT_EQ(v5.protocol.awaiting_pubrel(), 0u);

  // 3.1.1 has no way to say it: a plain acknowledgement.
  Connected v3(Version::v3_1_1);
  EXPECT_EQ(v3.protocol.acknowledge(codec::QoS::exactly_once, 2, ReasonCode::not_authorized),
            codec::Packet(codec::Pubrec{2, ReasonCode::success, {}}));
  EXPECT_EQ(v3.protocol.awaiting_pubrel(), 1u);
}

// What a client has unacknowledged is the PUBLISH at hand and the QoS 2
// ones awaiting PUBREL (QoS 1 is acknowledged before the next packet is
// read); more than Receive Maximum ends the connection, in either version.
TEST(ProtocolPublish, ReceiveMaximumExceededEndsTheConnection) {
  for (const Version version : {Version::v5, Version::v3_1_1}) {
    SCOPED_TRACE(static_cast<int>(version));
    ListenerSettings settings;
    settings.receive_maximum = 2;
    Connected c(version, settings);
    for (std::uint16_t id : {1, 2}) {
      codec::Publish p = publish_packet("t", codec::QoS::exactly_once, id);
      ASSERT_EQ(c.protocol.on_publish(p), PublishPlan::route);
      c.protocol.acknowledge(p.qos, id, std::nullopt);
    }
    codec::Publish qos0 = publish_packet("t", codec::QoS::at_most_once, 0);
    EXPECT_EQ(c.protocol.on_publish(qos0), PublishPlan::route) << "QoS 0 is not counted";
    codec::Publish again = publish_packet("t", codec::QoS::exactly_once, 2);
    EXPECT_EQ(c.protocol.on_publish(again), PublishPlan::duplicate) << "a resent one is no more";
    for (const codec::QoS qos : {codec::QoS::at_least_once, codec::QoS::exactly_once}) {
      codec::Publish third = publish_packet("t", qos, 3);
      EXPECT_EQ(c.protocol.on_publish(third), std::unexpected(ReasonCode::receive_maximum_exceeded));  // [MQTT-3.3.4-9]
    }
    // The connection ends with DISCONNECT 0x93 in 5.0, without a word in 3.1.1.
    const auto disconnect = c.protocol.server_disconnect(ReasonCode::receive_maximum_exceeded);
    EXPECT_EQ(disconnect.has_value(), version == Version::v5);
    // A PUBREL frees a slot.
    c.protocol.on_pubrel(codec::Pubrel{1, ReasonCode::success, {}});
    codec::Publish third = publish_packet("t", codec::QoS::at_least_once, 3);
    EXPECT_EQ(c.protocol.on_publish(third), PublishPlan::route);
  }
}

TEST(ProtocolPublish, ReceiveMaximumIsAdvertisedFromTheSettings) {
  ListenerSettings settings;
  EXPECT_EQ(settings.receive_maximum, 128);
  Protocol protocol(settings, 1);
  ASSERT_TRUE(protocol.on_connect(connect_packet(Version::v5)).has_value());
  EXPECT_EQ(protocol.accept(false).properties.receive_maximum, 128);
}

// A CONNECT whose properties pass their bound is refused before it is kept
// (5.0: CONNACK 0x95); the bound of 0 means none.
TEST(ProtocolHandshake, PropertiesOverTheirBoundRefuseTheConnect) {
  codec::Connect connect = connect_packet(Version::v5);
  connect.properties.user_properties.assign(100, codec::UserProperty{});
  const Bytes bytes = encoded(connect, Version::v5);
  for (const auto& [bound, admitted] : {std::pair<std::size_t, bool>{1024, false}, {64 * 1024, true}, {0, true}}) {
    SCOPED_TRACE(bound);
    ListenerSettings settings;
    settings.max_properties_bytes = bound;
    Protocol protocol(settings, 1);
    auto verdict = first_packet(protocol, bytes);
    ASSERT_EQ(verdict.has_value(), admitted);
    if (!admitted) {
      ASSERT_TRUE(verdict.error().connack.has_value());
      EXPECT_EQ(verdict.error().connack->reason_code, ReasonCode::packet_too_large);
      EXPECT_EQ(verdict.error().version, Version::v5);
    }
  }
  ListenerSettings settings;
  settings.max_properties_bytes = 0;
  EXPECT_EQ(Protocol(settings, 1).properties_limit(), codec::no_properties_limit);
}

TEST(ProtocolPublish, TopicAliases) {
  Connected c(Version::v5);
  codec::Publish set = publish_packet("sensors/temperature", codec::QoS::at_most_once, 0);
  set.properties.topic_alias = 3;
  ASSERT_EQ(c.protocol.on_publish(set), PublishPlan::route);
  EXPECT_FALSE(set.properties.topic_alias.has_value());  // not forwarded

  codec::Publish use = publish_packet("", codec::QoS::at_most_once, 0);
  use.properties.topic_alias = 3;
  ASSERT_EQ(c.protocol.on_publish(use), PublishPlan::route);
  EXPECT_EQ(use.topic, "sensors/temperature");

  codec::Publish unknown = publish_packet("", codec::QoS::at_most_once, 0);
  unknown.properties.topic_alias = 4;
  EXPECT_EQ(c.protocol.on_publish(unknown), std::unexpected(ReasonCode::protocol_error));

  codec::Publish too_high = publish_packet("t", codec::QoS::at_most_once, 0);
  too_high.properties.topic_alias = 17;  // above the 16 offered [MQTT-3.3.2-8]
  EXPECT_EQ(c.protocol.on_publish(too_high), std::unexpected(ReasonCode::topic_alias_invalid));
}

TEST(ProtocolPublish, ClientMayNotSendSubscriptionIdentifiers) {
  Connected c(Version::v5);
  codec::Publish p = publish_packet("t", codec::QoS::at_most_once, 0);
  p.properties.subscription_identifiers = {4};
  EXPECT_EQ(c.protocol.on_publish(p), std::unexpected(ReasonCode::protocol_error));  // [MQTT-3.3.4-6]
}

TEST(ProtocolSubscribe, FiltersAreJudgedOneByOne) {
  ListenerSettings settings;
  settings.shared_subscriptions = false;
  Connected c(Version::v5, settings);
  codec::Subscribe s;
  s.packet_id = 1;
  s.subscriptions = {{"a/#", {}}, {"a/#/b", {}}, {"$share/g/a", {}}, {"a+", {}}};
  auto verdicts = c.protocol.check_subscribe(s);
  ASSERT_TRUE(verdicts.has_value());
  EXPECT_EQ(*verdicts, (std::vector<std::optional<ReasonCode>>{std::nullopt, ReasonCode::topic_filter_invalid,
                                                                ReasonCode::shared_subscriptions_not_supported,
                                                                ReasonCode::topic_filter_invalid}));
}

TEST(ProtocolSubscribe, NoLocalOnASharedSubscriptionIsAProtocolError) {
  Connected c(Version::v5);
  codec::Subscribe s;
  s.packet_id = 1;
  codec::SubscriptionOptions no_local;
  no_local.no_local = true;
  s.subscriptions = {{"a", {}}, {"$share/g/a", no_local}};
  EXPECT_EQ(c.protocol.check_subscribe(s), std::unexpected(ReasonCode::protocol_error));  // [MQTT-3.8.3-4]
}

codec::Connect connect_with_will(Version version) {
  codec::Connect c = connect_packet(version);
  c.will = codec::Will{"last/will", codec::Payload(std::string_view("bye")), codec::QoS::at_least_once, false, {}};
  c.will->properties.will_delay_interval = 30;
  return c;
}

TEST(ProtocolWill, SentOnlyWhenTheEndIsUnclean) {
  struct Case {
    std::string name;
    Version version;
    std::optional<codec::Disconnect> disconnect;  // nullopt: the network dropped
    bool will_sent;
  };
  const std::vector<Case> cases = {
      {"v3_dropped", Version::v3_1_1, std::nullopt, true},
      {"v3_disconnect", Version::v3_1_1, codec::Disconnect{}, false},  // [MQTT-3.1.2-10]
      {"v5_dropped", Version::v5, std::nullopt, true},
      {"v5_normal", Version::v5, codec::Disconnect{ReasonCode::normal_disconnection, {}}, false},
      {"v5_with_will", Version::v5, codec::Disconnect{ReasonCode::disconnect_with_will_message, {}}, true},
      {"v5_error", Version::v5, codec::Disconnect{ReasonCode::unspecified_error, {}}, true},
  };
  for (const Case& c : cases) {
    ListenerSettings settings;
    Protocol protocol(settings, 1);
    ASSERT_TRUE(protocol.on_connect(connect_with_will(c.version)).has_value());
    protocol.accept(false);
    if (c.disconnect) {
      ASSERT_TRUE(protocol.on_disconnect(*c.disconnect).has_value());
    }
    std::optional<codec::Will> will = protocol.take_will();
    EXPECT_EQ(will.has_value(), c.will_sent) << c.name;
    EXPECT_FALSE(protocol.take_will().has_value()) << c.name << ": sent at most once";
    // The delay outlives the will it belongs to, and is not a PUBLISH property.
    EXPECT_EQ(protocol.will_delay(), std::chrono::seconds(30)) << c.name;
    if (will) {
      EXPECT_FALSE(will->properties.will_delay_interval.has_value()) << c.name;
    }
  }
}

TEST(ProtocolWill, NotSentForARefusedClient) {
  ListenerSettings settings;
  Protocol protocol(settings, 1);
  ASSERT_TRUE(protocol.on_connect(connect_with_will(Version::v5)).has_value());
  protocol.refuse(ReasonCode::not_authorized);
  EXPECT_FALSE(protocol.take_will().has_value());
}

TEST(ProtocolDisconnect, SessionExpiryCannotBeSetWhereConnectHadNone) {
  Connected c(Version::v5);
  codec::Disconnect d;
  d.properties.session_expiry_interval = 60;
  EXPECT_EQ(c.protocol.on_disconnect(d), std::unexpected(ReasonCode::protocol_error));  // [MQTT-3.14.2-2]

  ListenerSettings settings;
  Protocol kept(settings, 2);
  codec::Connect connect = connect_packet(Version::v5);
  connect.properties.session_expiry_interval = 10;
  ASSERT_TRUE(kept.on_connect(connect).has_value());
  kept.accept(false);
  ASSERT_TRUE(kept.on_disconnect(d).has_value());
  EXPECT_EQ(kept.session_expiry(), std::chrono::seconds(60));
}

TEST(ProtocolSession, ExpiryFollowsCleanSessionIn311AndThePropertyIn5) {
  ListenerSettings settings;
  settings.max_session_expiry = std::chrono::seconds(100);
  struct Case {
    Version version;
    bool clean;
    std::optional<std::uint32_t> asked;
    std::chrono::seconds expiry;
  };
  for (const Case& c : {Case{Version::v3_1_1, true, std::nullopt, std::chrono::seconds(0)},
                        Case{Version::v3_1_1, false, std::nullopt, settings.session_expiry},
                        Case{Version::v5, false, std::nullopt, std::chrono::seconds(0)},
                        Case{Version::v5, true, 50, std::chrono::seconds(50)},
                        Case{Version::v5, false, 5000, std::chrono::seconds(100)}}) {
    Protocol protocol(settings, 1);
    codec::Connect connect = connect_packet(c.version, "c", c.clean);
    connect.properties.session_expiry_interval = c.asked;
    ASSERT_TRUE(protocol.on_connect(connect).has_value());
    EXPECT_EQ(protocol.session_expiry(), c.expiry);
  }
}

TEST(ProtocolOutbound, WindowIsTheSmallerOfInflightAndReceiveMaximum) {
  ListenerSettings settings;
  settings.max_inflight = 16;
  Protocol protocol(settings, 1);
  codec::Connect connect = connect_packet(Version::v5);
  connect.properties.receive_maximum = 4;
  connect.properties.maximum_packet_size = 512;
  ASSERT_TRUE(protocol.on_connect(connect).has_value());
  const OutboundLimits limits = protocol.outbound_limits();
  EXPECT_EQ(limits.window, 4);  // [MQTT-3.3.4-7]
  EXPECT_EQ(limits.max_packet_size, 512u);
}

TEST(ProtocolDisconnect, ServerSendsDisconnectOnlyTo5ClientsOnceAdmitted) {
  Connected v5(Version::v5);
  EXPECT_EQ(v5.protocol.server_disconnect(ReasonCode::keep_alive_timeout),
            (codec::Disconnect{ReasonCode::keep_alive_timeout, {}}));
  Connected v3(Version::v3_1_1);
  EXPECT_FALSE(v3.protocol.server_disconnect(ReasonCode::keep_alive_timeout).has_value());
}

}  // namespace
}  // namespace mqtt::engine
