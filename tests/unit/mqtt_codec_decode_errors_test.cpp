// Decoding refuses what the standards call malformed or a protocol error,
// with the reason code a server reports; framing finds packet boundaries and
// refuses oversized packets from the fixed header alone; no input crashes
// the decoder.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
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

std::expected<Packet, DecodeError> decode_frame(const Bytes& bytes, Version version) {
  const auto frame = peek_frame(bytes, no_packet_size_limit);
  if (!frame) return std::unexpected(frame.error());
  if (!frame->complete || frame->total_size() != bytes.size()) {
    ADD_FAILURE() << "test bytes are not exactly one packet";
    return std::unexpected(DecodeError{});
  }
  return decode(frame->first_byte, frame->body(bytes), version);
}

struct Refused {
  std::string name;
  std::string bytes;
  ReasonCode code;
};

void expect_refused(const std::vector<Refused>& cases, Version version) {
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = decode_frame(hex(c.bytes), version);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(static_cast<int>(result.error().code), static_cast<int>(c.code))
        << result.error().message;
    EXPECT_FALSE(result.error().message.empty());
  }
}

constexpr ReasonCode malformed = ReasonCode::malformed_packet;

// Properties with the fields `set` sets.
template <class Set>
Properties with(Set set) {
  Properties p;
  set(p);
  return p;
}
constexpr ReasonCode protocol = ReasonCode::protocol_error;

TEST(CodecDecodeErrors, Version311) {
  expect_refused(
      {
          {"remaining length over four bytes", "30 FF FF FF FF 01", malformed},
          {"PUBACK with flags 0010", "42 02 00 01", malformed},
          {"PUBREL without flags 0010", "60 02 00 01", malformed},
          {"SUBSCRIBE without flags 0010", "80 06 00 01 00 01 61 00", malformed},
          {"PINGREQ with a flag", "C1 00", malformed},
          {"reserved packet type 0", "00 00", malformed},
          {"AUTH does not exist in 3.1.1", "F0 00", malformed},
          {"PUBLISH QoS 3", "36 05 00 01 61 00 01", malformed},
          {"DUP on QoS 0", "38 03 00 01 61", malformed},
          {"PUBLISH packet id 0", "32 05 00 01 61 00 00", protocol},
          {"PUBACK packet id 0", "40 02 00 00", protocol},
          {"SUBSCRIBE packet id 0", "82 06 00 00 00 01 61 00", protocol},
          {"ill-formed UTF-8 topic", "30 03 00 01 FF", malformed},
          {"overlong UTF-8 topic", "30 04 00 02 C0 AF", malformed},
          {"UTF-16 surrogate in topic", "30 05 00 03 ED A0 80", malformed},
          {"U+0000 in topic", "30 03 00 01 00", malformed},
          {"U+0000 in client id", "10 0D 00 04 4D 51 54 54 04 02 00 3C 00 01 00", malformed},
          {"U+0000 in subscription filter", "82 06 00 01 00 01 00 00", malformed},
          {"# in topic name", "30 05 00 03 61 2F 23", malformed},
          {"+ in topic name", "30 03 00 01 2B", malformed},
          {"empty topic name", "30 02 00 00", malformed},
          {"SUBSCRIBE without a filter", "82 02 00 01", protocol},
          {"UNSUBSCRIBE without a filter", "A2 02 00 01", protocol},
          {"PUBACK with a trailing byte", "40 03 00 01 00", malformed},
          {"PINGREQ with a body", "C0 01 00", malformed},
          {"DISCONNECT with a body", "E0 01 00", malformed},
          {"CONNECT with a trailing byte", "10 0E 00 04 4D 51 54 54 04 02 00 3C 00 01 63 00",
           malformed},
          {"string longer than the packet", "32 04 00 05 61 62", malformed},
          {"PUBACK cut short", "40 01 00", malformed},
          {"CONNECT reserved flag", "10 0D 00 04 4D 51 54 54 04 03 00 3C 00 01 63", malformed},
          {"will QoS 3", "10 12 00 04 4D 51 54 54 04 1E 00 3C 00 01 63 00 01 77 00 00", malformed},
          {"will QoS without a will", "10 0D 00 04 4D 51 54 54 04 0A 00 3C 00 01 63", malformed},
          {"will retain without a will", "10 0D 00 04 4D 51 54 54 04 22 00 3C 00 01 63", malformed},
          {"will topic with a wildcard",
           "10 12 00 04 4D 51 54 54 04 06 00 3C 00 01 63 00 01 23 00 00", malformed},
          {"password without user name", "10 10 00 04 4D 51 54 54 04 42 00 3C 00 01 63 00 01 70",
           malformed},
          {"MQTT 3.1 (MQIsdp, level 3)", "10 0F 00 06 4D 51 49 73 64 70 03 02 00 3C 00 01 63",
           ReasonCode::unsupported_protocol_version},
          {"protocol level 6", "10 0D 00 04 4D 51 54 54 06 02 00 3C 00 01 63",
           ReasonCode::unsupported_protocol_version},
          {"unknown protocol name", "10 0D 00 04 4D 51 58 58 04 02 00 3C 00 01 63", protocol},
          {"requested QoS byte with upper bits", "82 06 00 01 00 01 61 04", malformed},
          {"requested QoS 3", "82 06 00 01 00 01 61 03", malformed},
          {"CONNACK reserved flags", "20 02 02 00", malformed},
          {"CONNACK reserved return code", "20 02 00 06", malformed},
          {"SUBACK reserved return code", "90 03 00 01 03", malformed},
      },
      Version::v3_1_1);
}

TEST(CodecDecodeErrors, Version5) {
  expect_refused(
      {
          {"empty topic without a Topic Alias", "30 03 00 00 00", protocol},
          {"Topic Alias 0", "30 07 00 01 61 03 23 00 00", ReasonCode::topic_alias_invalid},
          {"subscription options reserved bits", "82 07 00 01 00 00 01 61 40", malformed},
          {"retain handling 3", "82 07 00 01 00 00 01 61 30", protocol},
          {"subscription QoS 3", "82 07 00 01 00 00 01 61 03", protocol},
          {"repeated Payload Format Indicator", "30 08 00 01 61 04 01 00 01 00", protocol},
          {"repeated Message Expiry Interval", "30 0E 00 01 61 0A 02 00 00 00 01 02 00 00 00 02",
           protocol},
          {"unknown property", "30 06 00 01 61 02 05 00", malformed},
          {"property identifier beyond one byte", "30 07 00 01 61 03 81 01 00", malformed},
          {"Payload Format Indicator 2", "30 06 00 01 61 02 01 02", protocol},
          {"Request Problem Information 2", "10 10 00 04 4D 51 54 54 05 02 00 3C 02 17 02 00 01 63",
           protocol},
          {"repeated Receive Maximum",
           "10 14 00 04 4D 51 54 54 05 02 00 3C 06 21 00 01 21 00 02 00 01 63", protocol},
          {"property length past the end", "30 05 00 01 61 05 01", malformed},
          {"property value cut short", "30 05 00 01 61 01 02", malformed},
          {"User Property with ill-formed UTF-8", "30 0B 00 01 61 07 26 00 01 FF 00 01 61",
           malformed},
          {"PUBACK with a code only PUBREL may carry", "40 03 00 01 92", malformed},
          {"DISCONNECT with an undefined code", "E0 01 05", malformed},
          {"AUTH with a code AUTH may not carry", "F0 01 87", malformed},
          {"SUBACK with an undefined code", "90 04 00 01 00 03", malformed},
          {"PUBACK with bytes after its properties", "40 05 00 01 00 00 00", malformed},
      },
      Version::v5);
}

// Properties in the wrong packet or with values outside their range, built
// with the encoder, which writes whatever fields are set.
TEST(CodecDecodeErrors, PropertyPlacementAndValues) {
  const auto publish_with = [](auto set) {
    Publish p{"t", Payload(), QoS::at_most_once, false, false, 0, {}};
    set(p.properties);
    return Packet(p);
  };
  const auto subscribe_with = [](auto set) {
    Subscribe s{1, {{"t", {}}}, {}};
    set(s.properties);
    return Packet(s);
  };
  const auto connect_with = [](auto set) {
    Connect c;
    c.client_id = "c";
    set(c.properties);
    return Packet(c);
  };
  Connect will_with_alias;
  will_with_alias.will = Will{"w", Payload(), QoS::at_most_once, false, {}};
  will_with_alias.will->properties.topic_alias = 1;

  const std::vector<std::tuple<std::string, Packet, ReasonCode>> cases = {
      {"Session Expiry Interval in PUBLISH",
       publish_with([](Properties& p) { p.session_expiry_interval = 1; }), malformed},
      {"Content Type in PUBACK",
       Puback{1, ReasonCode::success, with([](Properties& p) { p.content_type = "x"; })},
       malformed},
      {"Topic Alias in will properties", will_with_alias, malformed},
      {"Will Delay Interval in DISCONNECT",
       Disconnect{ReasonCode::success, with([](Properties& p) { p.will_delay_interval = 1; })},
       malformed},
      {"Request Problem Information in CONNACK",
       Connack{false, ReasonCode::success,
               with([](Properties& p) { p.request_problem_information = true; })},
       malformed},
      {"Topic Alias in SUBSCRIBE", subscribe_with([](Properties& p) { p.topic_alias = 1; }),
       malformed},
      {"Reason String in AUTH is allowed, in CONNECT not",
       connect_with([](Properties& p) { p.reason_string = "r"; }), malformed},
      {"Receive Maximum 0", connect_with([](Properties& p) { p.receive_maximum = 0; }), protocol},
      {"Maximum Packet Size 0", connect_with([](Properties& p) { p.maximum_packet_size = 0; }),
       protocol},
      {"Maximum QoS 2",
       Connack{false, ReasonCode::success, with([](Properties& p) { p.maximum_qos = 2; })},
       protocol},
      {"two Subscription Identifiers in SUBSCRIBE", subscribe_with([](Properties& p) {
         p.subscription_identifiers = {1, 2};
       }),
       protocol},
      {"Subscription Identifier 0 in SUBSCRIBE",
       subscribe_with([](Properties& p) { p.subscription_identifiers = {0}; }), protocol},
      {"Subscription Identifier 0 in PUBLISH", publish_with([](Properties& p) {
         p.subscription_identifiers = {3, 0};
       }),
       protocol},
      {"Response Topic with a wildcard",
       publish_with([](Properties& p) { p.response_topic = "replies/+"; }), protocol},
  };
  for (const auto& [name, packet, code] : cases) {
    SCOPED_TRACE(name);
    Bytes bytes;
    ASSERT_TRUE(encode(packet, Version::v5, bytes).has_value());
    const auto result = decode_frame(bytes, Version::v5);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(static_cast<int>(result.error().code), static_cast<int>(code))
        << result.error().message;
  }
}

// The decoded size of a packet's properties is bounded: up to the bound a
// packet decodes, one byte past it fails with Packet too large, whatever the
// properties (strings, User Properties, identifiers, a will's and its
// CONNECT's together).
TEST(CodecDecodeLimits, PropertiesAreBoundedByTheirDecodedSize) {
  struct Case {
    std::string_view name;
    Packet packet;
  };
  Publish many_users{"t", Payload(std::string_view("p")), QoS::at_least_once, false, false, 1, {}};
  many_users.properties.user_properties.assign(100, UserProperty{});
  Publish strings{"t", {}, QoS::at_most_once, false, false, 0, {}};
  strings.properties.content_type = std::string(300, 'c');
  strings.properties.correlation_data = std::string(200, 'd');
  strings.properties.user_properties = {{"name", std::string(50, 'v')}};
  Subscribe subscribe{1, {Subscription{"a/+", {}}}, {}};
  subscribe.properties.subscription_identifiers = {7};
  subscribe.properties.user_properties = {{"k", "v"}};
  Connect connect;
  connect.client_id = "c";
  connect.properties.user_properties = {{"a", std::string(100, 'x')}};
  connect.will = Will{"w", Payload(std::string_view("m")), QoS::at_most_once, false, {}};
  connect.will->properties.user_properties = {{"b", std::string(100, 'y')}};
  connect.will->properties.response_topic = "reply/here";
  Disconnect disconnect{ReasonCode::normal_disconnection, {}};
  disconnect.properties.reason_string = std::string(1000, 'r');
  const Case cases[] = {
      {"empty User Properties", many_users},
      {"strings and a User Property", strings},
      {"a Subscription Identifier", subscribe},
      {"CONNECT and will", connect},
      {"DISCONNECT reason string", disconnect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes;
    ASSERT_TRUE(encode(c.packet, Version::v5, bytes).has_value());
    const auto frame = peek_frame(bytes, no_packet_size_limit);
    ASSERT_TRUE(frame && frame->complete);
    const auto unbounded = decode(frame->first_byte, frame->body(bytes), Version::v5);
    ASSERT_TRUE(unbounded.has_value());
    std::size_t size = std::visit(
        [](const auto& p) {
          if constexpr (requires { p.properties; }) {
            std::size_t total = decoded_size(p.properties);
            if constexpr (requires { p.will; }) total += decoded_size(p.will->properties);
            return total;
          } else {
            return std::size_t{0};
          }
        },
        *unbounded);
    ASSERT_GT(size, 0U);
    const auto at_bound = decode(frame->first_byte, frame->body(bytes), Version::v5, size);
    ASSERT_TRUE(at_bound.has_value());
    EXPECT_EQ(*at_bound, *unbounded);
    const auto over = decode(frame->first_byte, frame->body(bytes), Version::v5, size - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().code, ReasonCode::packet_too_large);
    if (std::holds_alternative<Connect>(c.packet)) {
      EXPECT_TRUE(decode_connect(frame->body(bytes), size).has_value());
      const auto refused = decode_connect(frame->body(bytes), size - 1);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().code, ReasonCode::packet_too_large);
    }
  }
}

TEST(CodecDecode, KeepsControlCharactersAndOddFiltersForTheProtocolLayer) {
  // U+0001..U+001F and U+007F..U+009F pass: a receiver may refuse them.
  const auto publish = decode_frame(hex("30 07 00 05 01 1F 7F C2 80"), Version::v3_1_1);
  ASSERT_TRUE(publish.has_value()) << publish.error().message;
  EXPECT_EQ(std::get<Publish>(*publish).topic, "\x01\x1F\x7F\xC2\x80");
  // An invalid filter fails only its own SUBACK entry, so the packet decodes.
  const auto subscribe = decode_frame(hex("82 0A 00 01 00 05 61 2F 23 2F 62 00"), Version::v3_1_1);
  ASSERT_TRUE(subscribe.has_value()) << subscribe.error().message;
  EXPECT_EQ(std::get<Subscribe>(*subscribe).subscriptions.at(0).filter, "a/#/b");
}

TEST(CodecFrame, RefusesAnOversizedPacketFromItsFixedHeader) {
  // Remaining length 1000; only the fixed header has arrived.
  const auto too_large = peek_frame(hex("30 E8 07"), 100);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().code, ReasonCode::packet_too_large);

  // Exactly the maximum is allowed: 2 + 98 bytes.
  const auto at_limit = peek_frame(hex("30 62"), 100);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_TRUE(at_limit->header_known());
  EXPECT_FALSE(at_limit->complete);
  EXPECT_EQ(at_limit->total_size(), 100u);
}

TEST(CodecFrame, GrowsByteByByteUntilComplete) {
  Bytes packet = hex("30 80 01");  // remaining length 128
  packet.resize(3 + 128, 'x');
  packet[3] = 0;  // topic length 0x0061
  packet[4] = 0x61;
  for (std::size_t have = 0; have <= packet.size(); ++have) {
    SCOPED_TRACE(have);
    const auto frame = peek_frame(std::span(packet).first(have), no_packet_size_limit);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header_known(), have >= 3);
    EXPECT_EQ(frame->complete, have == packet.size());
    if (frame->header_known()) {
      EXPECT_EQ(frame->first_byte, 0x30);
      EXPECT_EQ(frame->header_size, 3);
      EXPECT_EQ(frame->remaining_length, 128u);
    }
  }
  // A fourth length byte that still continues is malformed at once.
  EXPECT_TRUE(peek_frame(hex("30 FF FF FF"), no_packet_size_limit).has_value());
  const auto bad = peek_frame(hex("30 FF FF FF FF"), no_packet_size_limit);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, ReasonCode::malformed_packet);
  // The largest remaining length still fits in four bytes.
  const auto largest = peek_frame(hex("30 FF FF FF 7F"), no_packet_size_limit);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->remaining_length, 268'435'455u);
}

TEST(CodecFrame, SplitsAStreamAtEveryCutPoint) {
  const std::vector<Packet> packets = {
      Publish{"a/b", Payload(std::string(200, 'x')), QoS::at_least_once, false, false, 1, {}},
      Pingreq{},
      Subscribe{2, {{"a/#", {QoS::exactly_once, true, false, {}}}}, {}},
  };
  Bytes stream;
  for (const Packet& p : packets) ASSERT_TRUE(encode(p, Version::v5, stream).has_value());

  // Deliver the stream in two reads cut at every position; the reader must
  // find the same three packets each time.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    Bytes buffer;
    std::vector<Packet> seen;
    for (const auto read : {std::span(stream).first(cut), std::span(stream).subspan(cut)}) {
      buffer.insert(buffer.end(), read.begin(), read.end());
      while (true) {
        const auto frame = peek_frame(buffer, no_packet_size_limit);
        ASSERT_TRUE(frame.has_value());
        if (!frame->complete) break;
        const auto packet = decode(frame->first_byte, frame->body(buffer), Version::v5);
        ASSERT_TRUE(packet.has_value()) << packet.error().message;
        seen.push_back(*packet);
        buffer.erase(buffer.begin(),
                     buffer.begin() + static_cast<std::ptrdiff_t>(frame->total_size()));
      }
    }
    ASSERT_EQ(seen, packets) << "cut at " << cut;
  }
}

// Whatever decodes must encode again and decode to the same packet.
void check_stable(std::uint8_t first_byte, std::span<const std::uint8_t> body, Version version) {
  const auto packet = decode(first_byte, body, version);
  if (!packet) {
    ASSERT_FALSE(packet.error().message.empty());
    return;
  }
  const Connect* connect = std::get_if<Connect>(&*packet);
  const Version own = connect ? connect->version : version;
  Bytes again;
  ASSERT_TRUE(encode(*packet, own, again).has_value());
  const auto frame = peek_frame(again, no_packet_size_limit);
  ASSERT_TRUE(frame && frame->complete);
  const auto redecoded = decode(frame->first_byte, frame->body(again), own);
  ASSERT_TRUE(redecoded.has_value()) << redecoded.error().message;
  ASSERT_TRUE(*redecoded == *packet);
}

TEST(CodecRobustness, RandomAndMutatedInputNeverCrash) {
  Connect connect;
  connect.client_id = "id";
  connect.username = "u";
  connect.password = "p";
  connect.will = Will{"w", Payload(std::string_view("m")), QoS::at_least_once, true, {}};
  connect.will->properties.will_delay_interval = 5;
  connect.properties.receive_maximum = 5;
  Publish publish{"a/b", Payload(std::string_view("payload")), QoS::exactly_once, false, false, 3,
                  {}};
  publish.properties.subscription_identifiers = {1, 2};
  publish.properties.user_properties = {{"k", "v"}};
  publish.properties.message_expiry_interval = 4;
  Connack connack{true, ReasonCode::success, {}};
  connack.properties.maximum_qos = 1;
  connack.properties.assigned_client_identifier = "x";
  const std::vector<Packet> seeds = {
      connect,
      publish,
      connack,
      Subscribe{1,
                {{"a/+", {QoS::at_least_once, true, true, RetainHandling::do_not_send}}, {"#", {}}},
                {}},
      Suback{1, {ReasonCode::granted_qos_1, ReasonCode::topic_filter_invalid}, {}},
      Unsubscribe{1, {"a", "b"}, {}},
      Unsuback{1, {ReasonCode::success}, {}},
      Puback{1, ReasonCode::quota_exceeded, with([](Properties& p) { p.reason_string = "r"; })},
      Disconnect{ReasonCode::server_moved, with([](Properties& p) { p.server_reference = "s"; })},
      Auth{ReasonCode::re_authenticate, with([](Properties& p) { p.authentication_method = "m"; })},
  };
  std::vector<std::pair<Bytes, Version>> corpus;
  for (const Packet& seed : seeds) {
    for (const Version version : {Version::v3_1_1, Version::v5}) {
      Bytes bytes;
      if (encode(seed, version, bytes)) corpus.emplace_back(std::move(bytes), version);
    }
  }

  std::mt19937 random(20240601);
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  for (int i = 0; i < 300'000; ++i) {
    Bytes bytes;
    std::size_t header = 2;
    if (i % 3 == 0) {
      bytes.resize(below(48));
      for (auto& b : bytes) b = static_cast<std::uint8_t>(below(256));
    } else {
      const auto& [seed, version] = corpus[below(corpus.size())];
      bytes = seed;
      const auto frame = peek_frame(bytes, no_packet_size_limit);
      header = frame->header_size;
      const std::size_t flips = 1 + below(3);
      for (std::size_t f = 0; f < flips; ++f)
        bytes[below(bytes.size())] = static_cast<std::uint8_t>(below(256));
      if (below(4) == 0) bytes.resize(header + below(bytes.size() - header + 1));
    }
    const auto frame =
        peek_frame(bytes, static_cast<std::uint32_t>(below(2) ? 64 : no_packet_size_limit));
    if (frame && frame->complete) {
      for (const Version version : {Version::v3_1_1, Version::v5}) {
        check_stable(frame->first_byte, frame->body(bytes), version);
      }
    }
    if (bytes.size() >= header) {
      // The body as the header's length field first said, whatever it says now.
      const std::span<const std::uint8_t> body = std::span(bytes).subspan(header);
      const std::uint8_t first = bytes.empty() ? 0 : bytes[0];
      for (const Version version : {Version::v3_1_1, Version::v5})
        check_stable(first, body, version);
      (void)decode_connect(body);
      (void)connect_version(body);
    }
    if (HasFatalFailure()) FAIL() << "iteration " << i;
  }
}

}  // namespace
}  // namespace mqtt::codec
