#include <array>
#include <string>

#include "mqtt/codec/detail_properties.hpp"
#include "mqtt/codec/topic.hpp"

namespace mqtt::codec::detail {

namespace {

using Mask = std::uint16_t;

constexpr Mask bit(PropertyContext context) { return Mask(1u << static_cast<unsigned>(context)); }

constexpr Mask connect = bit(PropertyContext::connect);
constexpr Mask connack = bit(PropertyContext::connack);
constexpr Mask publish = bit(PropertyContext::publish);
constexpr Mask will = bit(PropertyContext::will);
constexpr Mask acks = bit(PropertyContext::puback) | bit(PropertyContext::pubrec) |
                      bit(PropertyContext::pubrel) | bit(PropertyContext::pubcomp);
constexpr Mask subscribe = bit(PropertyContext::subscribe);
constexpr Mask suback = bit(PropertyContext::suback);
constexpr Mask unsuback = bit(PropertyContext::unsuback);
constexpr Mask disconnect = bit(PropertyContext::disconnect);
constexpr Mask auth = bit(PropertyContext::auth);
// UNSUBSCRIBE allows only User Property.
constexpr Mask everywhere = 0x3FFF;

// Where each property may appear, indexed by identifier; 0 for identifiers
// the standard does not define.
constexpr std::array<Mask, 0x2B> allowed = [] {
  std::array<Mask, 0x2B> a{};
  const auto at = [&a](PropertyId id) -> Mask& { return a[static_cast<std::size_t>(id)]; };
  at(PropertyId::payload_format_indicator) = publish | will;
  at(PropertyId::message_expiry_interval) = publish | will;
  at(PropertyId::content_type) = publish | will;
  at(PropertyId::response_topic) = publish | will;
  at(PropertyId::correlation_data) = publish | will;
  at(PropertyId::subscription_identifier) = publish | subscribe;
  at(PropertyId::session_expiry_interval) = connect | connack | disconnect;
  at(PropertyId::assigned_client_identifier) = connack;
  at(PropertyId::server_keep_alive) = connack;
  at(PropertyId::authentication_method) = connect | connack | auth;
  at(PropertyId::authentication_data) = connect | connack | auth;
  at(PropertyId::request_problem_information) = connect;
  at(PropertyId::will_delay_interval) = will;
  at(PropertyId::request_response_information) = connect;
  at(PropertyId::response_information) = connack;
  at(PropertyId::server_reference) = connack | disconnect;
  at(PropertyId::reason_string) = connack | acks | suback | unsuback | disconnect | auth;
  at(PropertyId::receive_maximum) = connect | connack;
  at(PropertyId::topic_alias_maximum) = connect | connack;
  at(PropertyId::topic_alias) = publish;
  at(PropertyId::maximum_qos) = connack;
  at(PropertyId::retain_available) = connack;
  at(PropertyId::user_property) = everywhere;
  at(PropertyId::maximum_packet_size) = connect | connack;
  at(PropertyId::wildcard_subscription_available) = connack;
  at(PropertyId::subscription_identifier_available) = connack;
  at(PropertyId::shared_subscription_available) = connack;
  return a;
}();

std::unexpected<DecodeError> malformed(const Reader& reader) {
  return std::unexpected(DecodeError{ReasonCode::malformed_packet, reader.error()});
}

std::unexpected<DecodeError> protocol_error(std::string_view message) {
  return std::unexpected(DecodeError{ReasonCode::protocol_error, message});
}

constexpr std::string_view repeated = "property included more than once";

std::unexpected<DecodeError> too_large() {
  return std::unexpected(DecodeError{ReasonCode::packet_too_large, "properties too large once decoded"});
}

// Takes `bytes` from what the packet's properties may still hold decoded;
// false, taking nothing, when they do not fit. Checked before the value is
// stored, so that a packet never makes more than its bound.
bool spend(std::size_t& budget, std::size_t bytes) {
  if (bytes > budget) return false;
  budget -= bytes;
  return true;
}

// Reads one property value of the given representation into a field that
// must not be set yet.
class FieldReader {
 public:
  FieldReader(Reader& reader, std::size_t& budget) : reader_(reader), budget_(budget) {}

  std::expected<void, DecodeError> byte(std::optional<std::uint8_t>& field, std::uint8_t max) {
    std::uint8_t value;
    if (!reader_.u8(value)) return malformed(reader_);
    if (field) return protocol_error(repeated);
    if (value > max) return protocol_error("property value out of range");
    field = value;
    return {};
  }

  std::expected<void, DecodeError> flag(std::optional<bool>& field) {
    std::uint8_t value;
    if (!reader_.u8(value)) return malformed(reader_);
    if (field) return protocol_error(repeated);
    if (value > 1) return protocol_error("property value out of range");
    field = value == 1;
    return {};
  }

  std::expected<void, DecodeError> two(std::optional<std::uint16_t>& field) {
    std::uint16_t value;
    if (!reader_.u16(value)) return malformed(reader_);
    if (field) return protocol_error(repeated);
    field = value;
    return {};
  }

  std::expected<void, DecodeError> four(std::optional<std::uint32_t>& field) {
    std::uint32_t value;
    if (!reader_.u32(value)) return malformed(reader_);
    if (field) return protocol_error(repeated);
    field = value;
    return {};
  }

  std::expected<void, DecodeError> text(std::optional<std::string>& field) {
    std::string_view value;
    if (!reader_.utf8(value)) return malformed(reader_);
    if (field) return protocol_error(repeated);
    if (!spend(budget_, value.size())) return too_large();
    field.emplace(value);
    return {};
  }

  std::expected<void, DecodeError> binary(std::optional<std::string>& field) {
    std::string_view value;
    if (!reader_.binary(value)) return malformed(reader_);
    if (field) return protocol_error(repeated);
    if (!spend(budget_, value.size())) return too_large();
    field.emplace(value);
    return {};
  }

 private:
  Reader& reader_;
  std::size_t& budget_;
};

std::expected<void, DecodeError> read_property(Reader& r, PropertyId id, PropertyContext context,
                                               Properties& p, std::size_t& budget) {
  FieldReader f(r, budget);
  switch (id) {
    case PropertyId::payload_format_indicator:
      return f.byte(p.payload_format_indicator, 1);
    case PropertyId::message_expiry_interval:
      return f.four(p.message_expiry_interval);
    case PropertyId::content_type:
      return f.text(p.content_type);
    case PropertyId::response_topic: {
      if (auto read = f.text(p.response_topic); !read) return read;
      // It names the topic of the response message: a topic name.
      if (!is_valid_topic_name(*p.response_topic)) return protocol_error("invalid Response Topic");
      return {};
    }
    case PropertyId::correlation_data:
      return f.binary(p.correlation_data);
    case PropertyId::subscription_identifier: {
      std::uint32_t value;
      if (!r.varint(value)) return malformed(r);
      if (context != PropertyContext::publish && !p.subscription_identifiers.empty()) {
        return protocol_error(repeated);
      }
      if (value == 0) return protocol_error("Subscription Identifier of 0");
      if (!spend(budget, sizeof(std::uint32_t))) return too_large();
      p.subscription_identifiers.push_back(value);
      return {};
    }
    case PropertyId::session_expiry_interval:
      return f.four(p.session_expiry_interval);
    case PropertyId::assigned_client_identifier:
      return f.text(p.assigned_client_identifier);
    case PropertyId::server_keep_alive:
      return f.two(p.server_keep_alive);
    case PropertyId::authentication_method:
      return f.text(p.authentication_method);
    case PropertyId::authentication_data:
      return f.binary(p.authentication_data);
    case PropertyId::request_problem_information:
      return f.flag(p.request_problem_information);
    case PropertyId::will_delay_interval:
      return f.four(p.will_delay_interval);
    case PropertyId::request_response_information:
      return f.flag(p.request_response_information);
    case PropertyId::response_information:
      return f.text(p.response_information);
    case PropertyId::server_reference:
      return f.text(p.server_reference);
    case PropertyId::reason_string:
      return f.text(p.reason_string);
    case PropertyId::receive_maximum:
      if (auto read = f.two(p.receive_maximum); !read) return read;
      if (*p.receive_maximum == 0) return protocol_error("Receive Maximum of 0");
      return {};
    case PropertyId::topic_alias_maximum:
      return f.two(p.topic_alias_maximum);
    case PropertyId::topic_alias:
      if (auto read = f.two(p.topic_alias); !read) return read;
      if (*p.topic_alias == 0) {
        // [MQTT-3.3.2-8]; the receiver answers with Topic Alias invalid.
        return std::unexpected(DecodeError{ReasonCode::topic_alias_invalid, "Topic Alias of 0"});
      }
      return {};
    case PropertyId::maximum_qos:
      return f.byte(p.maximum_qos, 1);
    case PropertyId::retain_available:
      return f.flag(p.retain_available);
    case PropertyId::user_property: {
      std::string_view name, value;
      if (!r.utf8(name) || !r.utf8(value)) return malformed(r);
      if (!spend(budget, sizeof(UserProperty) + name.size() + value.size())) return too_large();
      p.user_properties.push_back(UserProperty{std::string(name), std::string(value)});
      return {};
    }
    case PropertyId::maximum_packet_size:
      if (auto read = f.four(p.maximum_packet_size); !read) return read;
      if (*p.maximum_packet_size == 0) return protocol_error("Maximum Packet Size of 0");
      return {};
    case PropertyId::wildcard_subscription_available:
      return f.flag(p.wildcard_subscription_available);
    case PropertyId::subscription_identifier_available:
      return f.flag(p.subscription_identifier_available);
    case PropertyId::shared_subscription_available:
      return f.flag(p.shared_subscription_available);
  }
  return std::unexpected(DecodeError{ReasonCode::malformed_packet, "unknown property"});
}

}  // namespace

std::expected<void, DecodeError> read_properties(Reader& reader, PropertyContext context,
                                                 Properties& out) {
  std::uint32_t length;
  std::span<const std::uint8_t> block;
  if (!reader.varint(length) || !reader.take(length, block)) return malformed(reader);
  Reader r(block);
  while (!r.at_end()) {
    std::uint32_t id;
    if (!r.varint(id)) return malformed(r);
    // An identifier the packet type does not allow makes the packet
    // malformed, like one that does not exist.
    if (id >= allowed.size() || allowed[id] == 0) {
      return std::unexpected(DecodeError{ReasonCode::malformed_packet, "unknown property"});
    }
    if ((allowed[id] & bit(context)) == 0) {
      return std::unexpected(
          DecodeError{ReasonCode::malformed_packet, "property not allowed in this packet"});
    }
    if (auto read = read_property(r, static_cast<PropertyId>(id), context, out, reader.property_budget()); !read) {
      return read;
    }
  }
  return {};
}

}  // namespace mqtt::codec::detail

namespace mqtt::codec {

std::size_t decoded_size(const Properties& p) {
  std::size_t size = p.subscription_identifiers.size() * sizeof(std::uint32_t);
  for (const std::optional<std::string>* text :
       {&p.content_type, &p.response_topic, &p.correlation_data, &p.assigned_client_identifier,
        &p.authentication_method, &p.authentication_data, &p.response_information, &p.server_reference,
        &p.reason_string}) {
    if (*text) size += (*text)->size();
  }
  for (const UserProperty& user : p.user_properties) size += sizeof(UserProperty) + user.name.size() + user.value.size();
  return size;
}

}  // namespace mqtt::codec
