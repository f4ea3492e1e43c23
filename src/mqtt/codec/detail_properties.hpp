#pragma once
// Internal: reading and writing a packet's property block (5.0 only).

#include <expected>
#include <optional>
#include <span>
#include <type_traits>

#include "mqtt/codec/detail_wire.hpp"
#include "mqtt/codec/errors.hpp"
#include "mqtt/codec/properties.hpp"

namespace mqtt::codec::detail {

// Where a property block sits: each packet type that has one, and the will
// properties inside CONNECT.
enum class PropertyContext : std::uint8_t {
  connect,
  connack,
  publish,
  will,
  puback,
  pubrec,
  pubrel,
  pubcomp,
  subscribe,
  suback,
  unsubscribe,
  unsuback,
  disconnect,
  auth,
};

// Reads the property length and the properties after it into `out`. Refuses
// an unknown identifier or one the context does not allow (Malformed Packet),
// a repeated single-valued property (Protocol Error) and values outside their
// range (Protocol Error; Topic Alias invalid for a Topic Alias of 0).
std::expected<void, DecodeError> read_properties(Reader& reader, PropertyContext context,
                                                 Properties& out);

// Properties of one delivery of a message that replace the message's own
// (see PublishDelivery); inactive for every other packet.
struct PublishOverrides {
  bool active = false;
  std::optional<std::uint32_t> message_expiry_interval;
  std::span<const std::uint32_t> subscription_identifiers;
  std::optional<std::uint16_t> topic_alias;
};

template <class Sink>
void write_property_list(Sink& s, const Properties& p, const PublishOverrides& o = {}) {
  const auto id = [&](PropertyId property) { s.u8(static_cast<std::uint8_t>(property)); };
  const auto byte = [&](PropertyId property, const auto& value) {
    if (value) {
      id(property);
      s.u8(static_cast<std::uint8_t>(*value));
    }
  };
  const auto two = [&](PropertyId property, const std::optional<std::uint16_t>& value) {
    if (value) {
      id(property);
      s.u16(*value);
    }
  };
  const auto four = [&](PropertyId property, const std::optional<std::uint32_t>& value) {
    if (value) {
      id(property);
      s.u32(*value);
    }
  };
  const auto text = [&](PropertyId property, const std::optional<std::string>& value) {
    if (value) {
      id(property);
      s.binary(*value);
    }
  };

  byte(PropertyId::payload_format_indicator, p.payload_format_indicator);
  four(PropertyId::message_expiry_interval,
       o.active ? o.message_expiry_interval : p.message_expiry_interval);
  text(PropertyId::content_type, p.content_type);
  text(PropertyId::response_topic, p.response_topic);
  text(PropertyId::correlation_data, p.correlation_data);
  const std::span<const std::uint32_t> identifiers =
      o.active ? o.subscription_identifiers : std::span(p.subscription_identifiers);
  for (const std::uint32_t identifier : identifiers) {
    id(PropertyId::subscription_identifier);
    s.varint(identifier);
  }
  four(PropertyId::session_expiry_interval, p.session_expiry_interval);
  text(PropertyId::assigned_client_identifier, p.assigned_client_identifier);
  two(PropertyId::server_keep_alive, p.server_keep_alive);
  text(PropertyId::authentication_method, p.authentication_method);
  text(PropertyId::authentication_data, p.authentication_data);
  byte(PropertyId::request_problem_information, p.request_problem_information);
  four(PropertyId::will_delay_interval, p.will_delay_interval);
  byte(PropertyId::request_response_information, p.request_response_information);
  text(PropertyId::response_information, p.response_information);
  text(PropertyId::server_reference, p.server_reference);
  text(PropertyId::reason_string, p.reason_string);
  two(PropertyId::receive_maximum, p.receive_maximum);
  two(PropertyId::topic_alias_maximum, p.topic_alias_maximum);
  two(PropertyId::topic_alias, o.active ? o.topic_alias : p.topic_alias);
  byte(PropertyId::maximum_qos, p.maximum_qos);
  byte(PropertyId::retain_available, p.retain_available);
  for (const UserProperty& user : p.user_properties) {
    id(PropertyId::user_property);
    s.binary(user.name);
    s.binary(user.value);
  }
  four(PropertyId::maximum_packet_size, p.maximum_packet_size);
  byte(PropertyId::wildcard_subscription_available, p.wildcard_subscription_available);
  byte(PropertyId::subscription_identifier_available, p.subscription_identifier_available);
  byte(PropertyId::shared_subscription_available, p.shared_subscription_available);
}

// The property length, then the properties.
template <class Sink>
void write_properties(Sink& s, const Properties& p, const PublishOverrides& o = {}) {
  SizeCounter inner;
  write_property_list(inner, p, o);
  if constexpr (std::is_same_v<Sink, SizeCounter>) {
    s.unencodable = s.unencodable || inner.unencodable || inner.size > max_varint;
    s.size += varint_size(static_cast<std::uint32_t>(inner.size)) + inner.size;
  } else {
    s.varint(static_cast<std::uint32_t>(inner.size));
    write_property_list(s, p, o);
  }
}

}  // namespace mqtt::codec::detail
