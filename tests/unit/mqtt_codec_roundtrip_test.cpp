// Encoding: every packet type survives encode -> frame -> decode in both
// versions, canonical packets encode byte for byte, 3.1.1 encodings drop
// what 3.1.1 cannot carry, and sizes and limits hold.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "mqtt/codec/codec.hpp"

namespace mqtt::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
  Bytes out;
  std::istringstream in{std::string(text)};
  unsigned value;
  while (in >> std::hex >> value) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

Bytes encoded(const Packet& packet, Version version) {
  Bytes out;
  const auto result = encode(packet, version, out);
  EXPECT_TRUE(result.has_value());
  return out;
}

// Frames one whole packet and decodes it, as a connection would.
std::expected<Packet, DecodeError> decode_frame(const Bytes& bytes, Version version) {
  const auto frame = peek_frame(bytes, no_packet_size_limit);
  if (!frame) return std::unexpected(frame.error());
  EXPECT_TRUE(frame->complete);
  EXPECT_EQ(frame->total_size(), bytes.size());
  return decode(frame->first_byte, frame->body(bytes), version);
}

struct RoundTrip {
  std::string name;
  Packet packet;
};

Properties rich_publish_properties() {
  Properties p;
  p.payload_format_indicator = 1;
  p.message_expiry_interval = 3600;
  p.content_type = "text/plain";
  p.response_topic = "replies/1";
  p.correlation_data = std::string("\x00\xFF\x10", 3);
  p.subscription_identifiers = {1, 268'435'455, 200};  // several: server to client
  p.topic_alias = 9;
  p.user_properties = {{"k", "v1"}, {"k", "v2"}, {"", ""}};
  return p;
}

Connect full_connect_v5() {
  Connect c;
  c.version = Version::v5;
  c.clean_start = false;
  c.keep_alive = 65535;
  c.client_id = "client-ü";
  c.username = "user";
  c.password = std::string("p\x00ss", 4);
  c.properties.session_expiry_interval = 0xFFFFFFFF;
  c.properties.receive_maximum = 20;
  c.properties.maximum_packet_size = 1 << 20;
  c.properties.topic_alias_maximum = 10;
  c.properties.request_response_information = true;
  c.properties.request_problem_information = false;
  c.properties.authentication_method = "SCRAM-SHA-1";
  c.properties.authentication_data = "\x01\x02";
  c.properties.user_properties = {{"a", "b"}};
  Will& w = c.will.emplace();
  w.topic = "clients/gone";
  w.payload = Payload(std::string_view("bye\0!", 5));
  w.qos = QoS::exactly_once;
  w.retain = true;
  w.properties.will_delay_interval = 30;
  w.properties.payload_format_indicator = 0;
  w.properties.message_expiry_interval = 10;
  w.properties.content_type = "x";
  w.properties.response_topic = "r";
  w.properties.correlation_data = "c";
  w.properties.user_properties = {{"w", "1"}};
  return c;
}

Connack full_connack_v5() {
  Connack c;
  c.session_present = true;
  c.properties.session_expiry_interval = 60;
  c.properties.assigned_client_identifier = "auto-1";
  c.properties.server_keep_alive = 30;
  c.properties.authentication_method = "m";
  c.properties.authentication_data = "d";
  c.properties.response_information = "resp/";
  c.properties.server_reference = "other:1883";
  c.properties.reason_string = "welcome";
  c.properties.receive_maximum = 100;
  c.properties.topic_alias_maximum = 5;
  c.properties.maximum_qos = 1;
  c.properties.retain_available = false;
  c.properties.maximum_packet_size = 4096;
  c.properties.wildcard_subscription_available = true;
  c.properties.subscription_identifier_available = false;
  c.properties.shared_subscription_available = true;
  return c;
}

std::vector<RoundTrip> v5_cases() {
  Properties reason;
  reason.reason_string = "because";
  reason.user_properties = {{"x", "y"}};

  Publish big;
  big.topic = std::string(300, 't');
  big.payload = Payload(std::string(70'000, 'p'));  // four-byte remaining length
  big.qos = QoS::at_least_once;
  big.packet_id = 65535;

  Subscribe subscribe;
  subscribe.packet_id = 2;
  subscribe.properties.subscription_identifiers = {77};
  subscribe.subscriptions = {
      {"a/+/c", {QoS::exactly_once, true, true, RetainHandling::do_not_send}},
      {"$share/g/#", {QoS::at_most_once, false, false, RetainHandling::send_if_new_subscription}},
      {"bad/#/filter", {}},  // invalid filters are the protocol layer's to refuse
  };

  Disconnect disconnect_with_properties;
  disconnect_with_properties.reason_code = ReasonCode::server_shutting_down;
  disconnect_with_properties.properties.session_expiry_interval = 0;
  disconnect_with_properties.properties.server_reference = "elsewhere";

  Auth auth;
  auth.reason_code = ReasonCode::continue_authentication;
  auth.properties.authentication_method = "m";
  auth.properties.authentication_data = "step";

  Connect minimal;
  minimal.version = Version::v5;
  Connect password_only = minimal;  // allowed in 5.0, not in 3.1.1
  password_only.password = "secret";

  return {
      {"connect full", full_connect_v5()},
      {"connect minimal", minimal},
      {"connect password without user name", password_only},
      {"connack full", full_connack_v5()},
      {"connack refused", Connack{false, ReasonCode::bad_authentication_method, {}}},
      {"publish qos0",
       Publish{"a/b", Payload(std::string_view("hi")), QoS::at_most_once, true, false, 0, {}}},
      {"publish qos2 dup empty payload",
       Publish{"a", Payload(), QoS::exactly_once, false, true, 7, {}}},
      {"publish with every property",
       Publish{"$SYS/x", Payload(std::string_view("{}")), QoS::at_least_once, false, false, 1,
               rich_publish_properties()}},
      {"publish alias only",
       Publish{"", Payload(std::string_view("x")), QoS::at_most_once, false, false, 0,
               [] {
                 Properties p;
                 p.topic_alias = 1;
                 return p;
               }()}},
      {"publish four-byte length", big},
      {"puback success", Puback{1, ReasonCode::success, {}}},
      {"puback code only", Puback{2, ReasonCode::no_matching_subscribers, {}}},
      {"puback success with properties", Puback{3, ReasonCode::success, reason}},
      {"pubrec", Pubrec{4, ReasonCode::quota_exceeded, reason}},
      {"pubrel", Pubrel{5, ReasonCode::packet_identifier_not_found, {}}},
      {"pubcomp", Pubcomp{6, ReasonCode::success, {}}},
      {"subscribe", subscribe},
      {"suback", Suback{2,
                        {ReasonCode::granted_qos_2, ReasonCode::granted_qos_0,
                         ReasonCode::topic_filter_invalid},
                        reason}},
      {"unsubscribe", Unsubscribe{3, {"a/b", "#", ""}, {}}},
      {"unsuback", Unsuback{3, {ReasonCode::success, ReasonCode::no_subscription_existed}, reason}},
      {"pingreq", Pingreq{}},
      {"pingresp", Pingresp{}},
      {"disconnect normal", Disconnect{}},
      {"disconnect code only", Disconnect{ReasonCode::disconnect_with_will_message, {}}},
      {"disconnect with properties", disconnect_with_properties},
      {"auth empty", Auth{}},
      {"auth", auth},
  };
}

std::vector<RoundTrip> v3_cases() {
  Connect connect;
  connect.version = Version::v3_1_1;
  connect.clean_start = true;
  connect.keep_alive = 60;
  connect.client_id = "";
  connect.username = "u";
  connect.password = "p";
  connect.will = Will{"w/t", Payload(std::string_view("gone")), QoS::at_least_once, false, {}};

  Connect bare;
  bare.version = Version::v3_1_1;
  bare.client_id = "c";

  return {
      {"connect with will and credentials", connect},
      {"connect bare", bare},
      {"connack accepted", Connack{true, ReasonCode::success, {}}},
      {"connack not authorized", Connack{false, ReasonCode::not_authorized, {}}},
      {"publish qos0 retained",
       Publish{"a/b", Payload(std::string_view("x")), QoS::at_most_once, true, false, 0, {}}},
      {"publish qos1 dup",
       Publish{"a", Payload(std::string(200, 'z')), QoS::at_least_once, false, true, 9, {}}},
      {"publish qos2", Publish{"a", Payload(), QoS::exactly_once, false, false, 10, {}}},
      {"puback", Puback{1, ReasonCode::success, {}}},
      {"pubrec", Pubrec{2, ReasonCode::success, {}}},
      {"pubrel", Pubrel{3, ReasonCode::success, {}}},
      {"pubcomp", Pubcomp{4, ReasonCode::success, {}}},
      {"subscribe", Subscribe{5,
                              {{"a/#", {QoS::exactly_once, false, false, {}}},
                               {"+", {QoS::at_most_once, false, false, {}}}},
                              {}}},
      {"suback",
       Suback{5,
              {ReasonCode::granted_qos_2, ReasonCode::unspecified_error, ReasonCode::granted_qos_1},
              {}}},
      {"unsubscribe", Unsubscribe{6, {"a/#"}, {}}},
      {"unsuback", Unsuback{6, {}, {}}},
      {"pingreq", Pingreq{}},
      {"pingresp", Pingresp{}},
      {"disconnect", Disconnect{}},
  };
}

void expect_round_trip(const RoundTrip& c, Version version) {
  SCOPED_TRACE(c.name);
  const Bytes bytes = encoded(c.packet, version);
  const auto size = encoded_size(c.packet, version);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, bytes.size());
  const auto decoded = decode_frame(bytes, version);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->index(), c.packet.index());
  EXPECT_TRUE(*decoded == c.packet);
}

TEST(CodecRoundTrip, EveryPacketTypeInVersion5) {
  for (const RoundTrip& c : v5_cases()) expect_round_trip(c, Version::v5);
}

TEST(CodecRoundTrip, EveryPacketTypeInVersion311) {
  for (const RoundTrip& c : v3_cases()) expect_round_trip(c, Version::v3_1_1);
}

TEST(CodecRoundTrip, ConnectTakesItsVersionFromTheBytes) {
  Connect c;
  c.version = Version::v3_1_1;
  c.client_id = "x";
  const Bytes bytes = encoded(c, Version::v3_1_1);
  // The connection does not know the version before CONNECT.
  const auto frame = peek_frame(bytes, no_packet_size_limit);
  ASSERT_TRUE(frame && frame->complete);
  const auto connect = decode_connect(frame->body(bytes));
  ASSERT_TRUE(connect.has_value());
  EXPECT_EQ(connect->version, Version::v3_1_1);
  EXPECT_EQ(connect_version(frame->body(bytes)), Version::v3_1_1);
}

struct Exact {
  std::string name;
  Packet packet;
  Version version;
  std::string bytes;
};

TEST(CodecEncode, CanonicalPacketsByteForByte) {
  Connect connect;
  connect.version = Version::v3_1_1;
  connect.client_id = "c";
  connect.keep_alive = 60;
  const std::vector<Exact> cases = {
      {"connack 3.1.1", Connack{}, Version::v3_1_1, "20 02 00 00"},
      {"connack 3.1.1 bad credentials", Connack{false, ReasonCode::bad_user_name_or_password, {}},
       Version::v3_1_1, "20 02 00 04"},
      {"connack 5.0 session present", Connack{true, ReasonCode::success, {}}, Version::v5,
       "20 03 01 00 00"},
      {"pingresp", Pingresp{}, Version::v5, "D0 00"},
      {"pingreq", Pingreq{}, Version::v3_1_1, "C0 00"},
      {"suback 5.0 two codes",
       Suback{1, {ReasonCode::granted_qos_1, ReasonCode::topic_filter_invalid}, {}}, Version::v5,
       "90 05 00 01 00 01 8F"},
      {"suback 3.1.1 failure is 0x80",
       Suback{1, {ReasonCode::granted_qos_1, ReasonCode::topic_filter_invalid}, {}},
       Version::v3_1_1, "90 04 00 01 01 80"},
      {"puback 5.0 success is short", Puback{7, ReasonCode::success, {}}, Version::v5,
       "40 02 00 07"},
      {"puback 5.0 with code", Puback{7, ReasonCode::no_matching_subscribers, {}}, Version::v5,
       "40 03 00 07 10"},
      {"pubrel carries flags 0010", Pubrel{1, ReasonCode::success, {}}, Version::v3_1_1,
       "62 02 00 01"},
      {"disconnect 5.0 normal", Disconnect{}, Version::v5, "E0 00"},
      {"disconnect 5.0 with code", Disconnect{ReasonCode::session_taken_over, {}}, Version::v5,
       "E0 01 8E"},
      {"connect 3.1.1", connect, Version::v3_1_1, "10 0D 00 04 4D 51 54 54 04 02 00 3C 00 01 63"},
      {"publish 5.0 qos1",
       Publish{"a/b", Payload(std::string_view("hi")), QoS::at_least_once, false, false, 10, {}},
       Version::v5, "32 0A 00 03 61 2F 62 00 0A 00 68 69"},
      {"subscribe 5.0 options",
       Subscribe{1, {{"a", {QoS::at_least_once, true, true, RetainHandling::do_not_send}}}, {}},
       Version::v5, "82 07 00 01 00 00 01 61 2D"},
  };
  for (const Exact& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.packet, c.version), hex(c.bytes));
  }
}

// What 3.1.1 cannot carry is dropped or mapped; the rest survives.
TEST(CodecEncode, Version311LeavesOutWhatItCannotCarry) {
  Publish publish{"t", Payload(std::string_view("x")), QoS::at_least_once, false, false,
                  3,   rich_publish_properties()};
  Publish plain = publish;
  plain.properties = {};

  Subscribe subscribe{
      1, {{"a", {QoS::at_least_once, true, true, RetainHandling::do_not_send}}}, {}};
  subscribe.properties.subscription_identifiers = {5};
  const Subscribe plain_subscribe{1, {{"a", {QoS::at_least_once, false, false, {}}}}, {}};

  Connect connect = full_connect_v5();
  Connect plain_connect = connect;
  plain_connect.version = Version::v3_1_1;
  plain_connect.properties = {};
  plain_connect.will->properties = {};

  const std::vector<std::pair<Packet, Packet>> cases = {
      {publish, plain},
      {subscribe, plain_subscribe},
      {connect, plain_connect},
      {Puback{1, ReasonCode::quota_exceeded, {}}, Puback{1, ReasonCode::success, {}}},
      {Suback{1, {ReasonCode::wildcard_subscriptions_not_supported}, {}},
       Suback{1, {ReasonCode::unspecified_error}, {}}},
      {Unsuback{1, {ReasonCode::no_subscription_existed}, {}}, Unsuback{1, {}, {}}},
      {Connack{false, ReasonCode::quota_exceeded, {}},
       Connack{false, ReasonCode::server_unavailable, {}}},
      {Connack{false, ReasonCode::banned, full_connack_v5().properties},
       Connack{false, ReasonCode::not_authorized, {}}},
      {Disconnect{ReasonCode::server_busy, {}}, Disconnect{}},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(packet_type(input)));
    const auto decoded = decode_frame(encoded(input, Version::v3_1_1), Version::v3_1_1);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_TRUE(*decoded == expected);
  }
}

TEST(CodecEncode, PublishHeadAndPayloadMakeTheWholePacket) {
  const Publish publish{
      "sensors/1", Payload(std::string(1000, 'x')), QoS::exactly_once, true, false,
      42,          rich_publish_properties()};
  for (const Version version : {Version::v3_1_1, Version::v5}) {
    Bytes head;
    ASSERT_TRUE(encode_publish_head(publish, version, head).has_value());
    Bytes joined = head;
    joined.insert(joined.end(), publish.payload.data(),
                  publish.payload.data() + publish.payload.size());
    EXPECT_EQ(joined, encoded(publish, version));
  }
}

TEST(CodecEncode, DeliveryReplacesPerSubscriberFields) {
  Publish message{"news/today", Payload(std::string_view("body")), QoS::exactly_once, true, true,
                  99,           rich_publish_properties()};
  const std::vector<std::uint32_t> identifiers = {4, 300'000};
  PublishDelivery delivery;
  delivery.qos = QoS::at_least_once;
  delivery.packet_id = 7;
  delivery.subscription_identifiers = identifiers;
  delivery.message_expiry_interval = 1200;

  Bytes bytes;
  ASSERT_TRUE(encode_publish_head(message, delivery, Version::v5, bytes).has_value());
  EXPECT_EQ(encoded_publish_size(message, delivery, Version::v5),
            bytes.size() + message.payload.size());
  bytes.insert(bytes.end(), message.payload.data(),
               message.payload.data() + message.payload.size());
  const auto decoded = decode_frame(bytes, Version::v5);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  const auto& got = std::get<Publish>(*decoded);

  Publish expected = message;
  expected.qos = QoS::at_least_once;
  expected.packet_id = 7;
  expected.retain = false;
  expected.dup = false;
  expected.properties.subscription_identifiers = identifiers;
  expected.properties.message_expiry_interval = 1200;
  expected.properties.topic_alias.reset();  // the publisher's alias never travels on
  EXPECT_EQ(got, expected);

  // With an alias already set up on this connection the topic is left out.
  delivery.topic_alias = 3;
  delivery.omit_topic = true;
  Bytes short_form;
  ASSERT_TRUE(encode_publish_head(message, delivery, Version::v5, short_form).has_value());
  short_form.insert(short_form.end(), message.payload.data(),
                    message.payload.data() + message.payload.size());
  const auto aliased = decode_frame(short_form, Version::v5);
  ASSERT_TRUE(aliased.has_value()) << aliased.error().message;
  EXPECT_EQ(std::get<Publish>(*aliased).topic, "");
  EXPECT_EQ(std::get<Publish>(*aliased).properties.topic_alias, 3);
}

TEST(CodecEncode, RefusesWhatIsTooLargeOrUnencodable) {
  const Publish publish{"t", Payload(std::string(100, 'x')), QoS::at_most_once, false, false, 0,
                        {}};
  const std::size_t size = *encoded_size(publish, Version::v5);

  Bytes out = {0xAB};
  EXPECT_EQ(encode(publish, Version::v5, out, static_cast<std::uint32_t>(size - 1)),
            std::unexpected(EncodeError::packet_too_large));
  EXPECT_EQ(encode_publish_head(publish, Version::v5, out, static_cast<std::uint32_t>(size - 1)),
            std::unexpected(EncodeError::packet_too_large));
  EXPECT_EQ(out, Bytes{0xAB});  // left as it was
  EXPECT_TRUE(encode(publish, Version::v5, out, static_cast<std::uint32_t>(size)).has_value());
  EXPECT_EQ(out.size(), 1 + size);

  Publish long_topic = publish;
  long_topic.topic = std::string(65'536, 'a');
  Publish huge_identifier = publish;
  huge_identifier.properties.subscription_identifiers = {268'435'456};
  const std::vector<std::pair<std::string, Packet>> unencodable = {
      {"topic over 65535 bytes", long_topic},
      {"subscription identifier over four bytes", huge_identifier},
  };
  for (const auto& [name, packet] : unencodable) {
    SCOPED_TRACE(name);
    EXPECT_EQ(encoded_size(packet, Version::v5), std::unexpected(EncodeError::not_encodable));
    EXPECT_EQ(encode(packet, Version::v5, out), std::unexpected(EncodeError::not_encodable));
  }
  EXPECT_EQ(encode(Auth{}, Version::v3_1_1, out), std::unexpected(EncodeError::not_encodable));
  EXPECT_EQ(out.size(), 1 + size);
}

}  // namespace
}  // namespace mqtt::codec
