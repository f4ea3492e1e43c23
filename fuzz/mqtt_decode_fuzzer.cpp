// Fuzzes the MQTT codec: the input is a byte stream cut into packets by
// peek_frame, and each packet is decoded as 3.1.1 and as 5.0. A packet that
// decodes must survive a round trip: encoding it and decoding the bytes again
// gives the same packet, encoding that gives the same bytes, encoded_size
// predicts them, and a PUBLISH head followed by its payload is the PUBLISH.
// The topic rules must agree with each other on every decoded name and
// filter. Any difference aborts: it is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mqtt/codec/decode.hpp"
#include "mqtt/codec/encode.hpp"
#include "mqtt/codec/frame.hpp"
#include "mqtt/codec/packets.hpp"
#include "mqtt/codec/topic.hpp"

namespace {

using namespace mqtt::codec;

[[noreturn]] void fail(const char* what, Version version) {
  std::fprintf(stderr, "round trip broken (%s, version %d)\n", what, static_cast<int>(version));
  std::abort();
}

// Decodes one framed packet held in `bytes`, which must be exactly one packet.
std::expected<Packet, DecodeError> decode_whole(std::span<const std::uint8_t> bytes, Version version) {
  auto frame = peek_frame(bytes, no_packet_size_limit);
  if (!frame || !frame->complete || frame->total_size() != bytes.size()) {
    return std::unexpected(DecodeError{ReasonCode::malformed_packet, "framing"});
  }
  return decode(frame->first_byte, frame->body(bytes), version);
}

void check_filter(std::string_view filter, Version version) {
  const bool valid = is_valid_topic_filter(filter);
  if (auto shared = parse_shared_subscription(filter)) {
    if (!valid || !is_valid_topic_filter(shared->filter) || shared->group.empty()) {
      fail("shared subscription parsed from an invalid filter", version);
    }
  }
  // A valid name is a valid filter matching only itself.
  if (is_valid_topic_name(filter) && !valid && !filter.starts_with("$share/")) {
    fail("topic name that is no filter", version);
  }
}

void check_topics(const Packet& packet, Version version) {
  if (const auto* publish = std::get_if<Publish>(&packet)) {
    if (is_valid_topic_name(publish->topic) &&
        publish->topic.find_first_of("+#") != std::string::npos) {
      fail("topic name with a wildcard accepted", version);
    }
  } else if (const auto* subscribe = std::get_if<Subscribe>(&packet)) {
    for (const Subscription& entry : subscribe->subscriptions) check_filter(entry.filter, version);
  } else if (const auto* unsubscribe = std::get_if<Unsubscribe>(&packet)) {
    for (const std::string& filter : unsubscribe->filters) check_filter(filter, version);
  }
}

void check_round_trip(const Packet& packet, Version version) {
  // A CONNECT states its own version; everything else is in the connection's.
  if (const auto* connect = std::get_if<Connect>(&packet)) version = connect->version;

  std::vector<std::uint8_t> first;
  if (!encode(packet, version, first)) {
    // Only what the wire cannot carry may fail, and then encoded_size agrees.
    if (encoded_size(packet, version)) fail("encode failed where encoded_size did not", version);
    return;
  }
  auto size = encoded_size(packet, version);
  if (!size || *size != first.size()) fail("encoded_size differs from the encoding", version);

  auto again = decode_whole(first, version);
  if (!again) fail("re-encoded packet does not decode", version);
  if (!(*again == packet)) fail("decoded packet differs after a round trip", version);

  std::vector<std::uint8_t> second;
  if (!encode(*again, version, second) || second != first) fail("encoding is not stable", version);

  if (const auto* publish = std::get_if<Publish>(&packet)) {
    std::vector<std::uint8_t> head;
    if (!encode_publish_head(*publish, version, head)) fail("PUBLISH head not encodable", version);
    head.insert(head.end(), publish->payload.data(), publish->payload.data() + publish->payload.size());
    if (head != first) fail("PUBLISH head + payload differs from the PUBLISH", version);

    // A delivery with the message's own fields must encode the same.
    PublishDelivery delivery;
    delivery.qos = publish->qos;
    delivery.retain = publish->retain;
    delivery.dup = publish->dup;
    delivery.packet_id = publish->packet_id;
    delivery.subscription_identifiers = publish->properties.subscription_identifiers;
    delivery.message_expiry_interval = publish->properties.message_expiry_interval;
    delivery.topic_alias = publish->properties.topic_alias;
    std::vector<std::uint8_t> as_delivery;
    if (!encode_publish_head(*publish, delivery, version, as_delivery)) fail("delivery head not encodable", version);
    auto delivery_size = encoded_publish_size(*publish, delivery, version);
    as_delivery.insert(as_delivery.end(), publish->payload.data(), publish->payload.data() + publish->payload.size());
    if (!delivery_size || *delivery_size != as_delivery.size()) fail("encoded_publish_size is wrong", version);
    if (as_delivery != first) fail("delivery of the message's own fields differs", version);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    auto frame = peek_frame(rest, no_packet_size_limit);
    if (!frame || !frame->complete) break;
    const std::span<const std::uint8_t> body = frame->body(rest);
    for (Version version : {Version::v3_1_1, Version::v5}) {
      auto packet = decode(frame->first_byte, body, version);
      if (!packet) continue;
      check_round_trip(*packet, version);
      check_topics(*packet, version);
    }
    if (frame->first_byte >> 4 == static_cast<int>(PacketType::connect)) (void)connect_version(body);
    rest = rest.subspan(frame->total_size());
  }
  return 0;
}
