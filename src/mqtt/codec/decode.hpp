#pragma once
// Turning packet bytes into packet structs. Every failure comes back as a
// DecodeError value naming the reason code to report; nothing throws.
//
// Checks made here: fixed-header flags [MQTT-2.2.2-1] [MQTT-2.2.2-2], packet
// lengths matching their contents (no trailing bytes), UTF-8 strings
// [MQTT-1.5.4-1] [MQTT-1.5.4-2], non-zero packet identifiers [MQTT-2.3.1-1],
// PUBLISH QoS, DUP and topic name, CONNECT flags, subscription options,
// property placement, repetition and ranges, and reason codes valid for their
// packet. Left to the protocol layer: whether a topic filter is valid (an
// invalid filter fails only its own SUBACK entry; see is_valid_topic_filter),
// No Local on a shared subscription [MQTT-3.8.3-4], client identifier rules,
// Topic Alias and Receive Maximum limits, and which side may send which
// packet (a Subscription Identifier in a PUBLISH from a client
// [MQTT-3.3.4-6], a second CONNECT [MQTT-3.1.0-2]).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "mqtt/codec/errors.hpp"
#include "mqtt/codec/packets.hpp"
#include "mqtt/codec/version.hpp"

namespace mqtt::codec {

// Decodes a CONNECT body (the bytes after the fixed header); the protocol
// version is the one it asks for. Protocol level 3 ("MQIsdp") and levels
// other than 4 and 5 fail with Unsupported Protocol Version, which a server
// answers with a 3.1.1 CONNACK of return code 1; an unknown protocol name
// fails with Protocol Error. Properties (the CONNECT's and the will's
// together) fail with Packet too large before their decoded_size passes
// `max_properties_bytes`.
std::expected<Connect, DecodeError> decode_connect(std::span<const std::uint8_t> body,
                                                   std::size_t max_properties_bytes = no_properties_limit);

// The version a CONNECT body asks for when it is one this codec speaks, so
// that a CONNECT refused by decode_connect can be answered in its version.
std::optional<Version> connect_version(std::span<const std::uint8_t> body);

// Decodes the packet whose fixed header starts with `first_byte` and whose
// body (the remaining-length bytes) is `body`, for a connection speaking
// `version`. A CONNECT is decoded as decode_connect does. Allocates only what
// the packet holds: for a PUBLISH, its topic string (when longer than the
// small-string buffer), its payload buffer and any 5.0 properties, which
// fail with Packet too large before their decoded_size passes
// `max_properties_bytes`.
std::expected<Packet, DecodeError> decode(std::uint8_t first_byte, std::span<const std::uint8_t> body,
                                          Version version,
                                          std::size_t max_properties_bytes = no_properties_limit);

}  // namespace mqtt::codec
