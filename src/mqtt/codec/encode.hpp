#pragma once
// Turning packet structs into bytes for either protocol version. 5.0
// encodings carry properties and reason codes; 3.1.1 encodings leave
// properties out and use 3.1.1 return codes. The encoder writes the fields as
// given: making them valid for the receiver (packet identifiers, which
// properties to forward) is the caller's part.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "mqtt/codec/errors.hpp"
#include "mqtt/codec/packets.hpp"
#include "mqtt/codec/version.hpp"

namespace mqtt::codec {

// The size of the whole encoded packet, fixed header included, to compare
// with a 5.0 client's Maximum Packet Size before sending; not_encodable when
// it cannot be encoded in `version`.
std::expected<std::size_t, EncodeError> encoded_size(const Packet& packet, Version version);

// Appends the encoded packet to `out`; a CONNECT is encoded for `version`
// whatever its own version field says. Fails, leaving `out` as it was, when
// the packet cannot be encoded or would be larger than `max_packet_size`.
std::expected<void, EncodeError> encode(const Packet& packet, Version version,
                                        std::vector<std::uint8_t>& out,
                                        std::uint32_t max_packet_size = no_packet_size_limit);

// Appends everything of a PUBLISH except its payload, whose bytes follow on
// the wire: the caller writes head and shared payload in one gather write.
// The size limit applies to the whole packet, payload included.
std::expected<void, EncodeError> encode_publish_head(
    const Publish& publish, Version version, std::vector<std::uint8_t>& out,
    std::uint32_t max_packet_size = no_packet_size_limit);

// How one delivery of a received message differs from the PUBLISH it came
// in, so that each subscriber's copy is encoded from the one shared message
// without copying it. The three properties here replace the message's own
// (an unset one is left out), the others are sent as the message has them.
struct PublishDelivery {
  QoS qos = QoS::at_most_once;
  bool retain = false;
  bool dup = false;
  std::uint16_t packet_id = 0;
  // The receiving subscription's identifiers [MQTT-3.3.4-3].
  std::span<const std::uint32_t> subscription_identifiers;
  // What remains of the message's lifetime [MQTT-3.3.2-6].
  std::optional<std::uint32_t> message_expiry_interval;
  // An alias of this connection's outgoing side.
  std::optional<std::uint16_t> topic_alias;
  // Sends an empty topic name, relying on an alias set up earlier (5.0).
  bool omit_topic = false;
};

// The size of `publish` encoded as `delivery`, payload included.
std::expected<std::size_t, EncodeError> encoded_publish_size(const Publish& publish,
                                                             const PublishDelivery& delivery,
                                                             Version version);

// As encode_publish_head, with the fields of `delivery` in place of the
// message's.
std::expected<void, EncodeError> encode_publish_head(
    const Publish& publish, const PublishDelivery& delivery, Version version,
    std::vector<std::uint8_t>& out, std::uint32_t max_packet_size = no_packet_size_limit);

}  // namespace mqtt::codec
