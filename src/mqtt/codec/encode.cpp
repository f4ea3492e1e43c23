#include "mqtt/codec/encode.hpp"

#include <cassert>
#include <string_view>
#include <variant>

#include "mqtt/codec/detail_properties.hpp"
#include "mqtt/codec/detail_wire.hpp"

namespace mqtt::codec {

namespace {

using detail::ByteWriter;
using detail::SizeCounter;

std::uint8_t byte_of(ReasonCode code) { return static_cast<std::uint8_t>(code); }
std::uint8_t byte_of(QoS qos) { return static_cast<std::uint8_t>(qos); }

bool has_properties(const Properties& properties) {
  SizeCounter counter;
  detail::write_property_list(counter, properties);
  return counter.size != 0;
}

// The parts of a PUBLISH that may differ between deliveries of one message.
struct PublishHead {
  const Publish& message;
  QoS qos;
  bool retain;
  bool dup;
  std::uint16_t packet_id;
  bool omit_topic;
  detail::PublishOverrides overrides;
};

PublishHead head_of(const Publish& p) {
  return {p, p.qos, p.retain, p.dup, p.packet_id, false, {}};
}

PublishHead head_of(const Publish& p, const PublishDelivery& d) {
  return {p,
          d.qos,
          d.retain,
          d.dup,
          d.packet_id,
          d.omit_topic,
          {true, d.message_expiry_interval, d.subscription_identifiers, d.topic_alias}};
}

std::uint8_t first_byte_of(const PublishHead& h) {
  return static_cast<std::uint8_t>(static_cast<unsigned>(PacketType::publish) << 4 |
                                   (h.dup ? 0x08u : 0u) | unsigned{byte_of(h.qos)} << 1 |
                                   (h.retain ? 0x01u : 0u));
}

template <class Sink>
void write_head(Sink& s, const PublishHead& h, Version version) {
  s.binary(h.omit_topic ? std::string_view{} : std::string_view{h.message.topic});
  if (h.qos != QoS::at_most_once) s.u16(h.packet_id);
  if (version == Version::v5) detail::write_properties(s, h.message.properties, h.overrides);
}

template <class Sink>
void write(Sink& s, const Connect& c, Version version) {
  const bool v5 = version == Version::v5;
  s.binary("MQTT");
  s.u8(static_cast<std::uint8_t>(version));
  unsigned flags = c.clean_start ? 0x02u : 0u;
  if (c.will) {
    flags |= 0x04u | unsigned{byte_of(c.will->qos)} << 3 | (c.will->retain ? 0x20u : 0u);
  }
  if (c.password) flags |= 0x40u;
  if (c.username) flags |= 0x80u;
  s.u8(static_cast<std::uint8_t>(flags));
  s.u16(c.keep_alive);
  if (v5) detail::write_properties(s, c.properties);
  s.binary(c.client_id);
  if (c.will) {
    if (v5) detail::write_properties(s, c.will->properties);
    s.binary(c.will->topic);
    s.binary(c.will->payload.view());
  }
  if (c.username) s.binary(*c.username);
  if (c.password) s.binary(*c.password);
}

template <class Sink>
void write(Sink& s, const Connack& c, Version version) {
  s.u8(c.session_present ? 1 : 0);
  if (version == Version::v3_1_1) {
    s.u8(static_cast<std::uint8_t>(to_connect_return_code(c.reason_code)));
    return;
  }
  s.u8(byte_of(c.reason_code));
  detail::write_properties(s, c.properties);
}

template <class Sink>
void write(Sink& s, const Publish& p, Version version) {
  write_head(s, head_of(p), version);
  s.raw(p.payload.view());
}

// PUBACK, PUBREC, PUBREL, PUBCOMP: 5.0 leaves out a Success code that has no
// properties, and the property length when there are none.
template <class Sink, class Ack>
void write_ack(Sink& s, const Ack& a, Version version) {
  s.u16(a.packet_id);
  if (version == Version::v3_1_1) return;
  const bool properties = has_properties(a.properties);
  if (a.reason_code == ReasonCode::success && !properties) return;
  s.u8(byte_of(a.reason_code));
  if (properties) detail::write_properties(s, a.properties);
}

template <class Sink>
void write(Sink& s, const Puback& a, Version version) {
  write_ack(s, a, version);
}
template <class Sink>
void write(Sink& s, const Pubrec& a, Version version) {
  write_ack(s, a, version);
}
template <class Sink>
void write(Sink& s, const Pubrel& a, Version version) {
  write_ack(s, a, version);
}
template <class Sink>
void write(Sink& s, const Pubcomp& a, Version version) {
  write_ack(s, a, version);
}

template <class Sink>
void write(Sink& s, const Subscribe& sub, Version version) {
  s.u16(sub.packet_id);
  const bool v5 = version == Version::v5;
  if (v5) detail::write_properties(s, sub.properties);
  for (const Subscription& entry : sub.subscriptions) {
    s.binary(entry.filter);
    const SubscriptionOptions& o = entry.options;
    unsigned options = byte_of(o.qos);
    if (v5) {
      options |= (o.no_local ? 0x04u : 0u) | (o.retain_as_published ? 0x08u : 0u) |
                 unsigned{static_cast<std::uint8_t>(o.retain_handling)} << 4;
    }
    s.u8(static_cast<std::uint8_t>(options));
  }
}

template <class Sink>
void write(Sink& s, const Suback& a, Version version) {
  s.u16(a.packet_id);
  if (version == Version::v5) {
    detail::write_properties(s, a.properties);
    for (const ReasonCode code : a.reason_codes) s.u8(byte_of(code));
    return;
  }
  for (const ReasonCode code : a.reason_codes) {
    const std::uint8_t value = byte_of(code);
    s.u8(value <= 2 ? value : suback_failure_v3);
  }
}

template <class Sink>
void write(Sink& s, const Unsubscribe& u, Version version) {
  s.u16(u.packet_id);
  if (version == Version::v5) detail::write_properties(s, u.properties);
  for (const std::string& filter : u.filters) s.binary(filter);
}

template <class Sink>
void write(Sink& s, const Unsuback& a, Version version) {
  s.u16(a.packet_id);
  if (version == Version::v3_1_1) return;
  detail::write_properties(s, a.properties);
  for (const ReasonCode code : a.reason_codes) s.u8(byte_of(code));
}

template <class Sink>
void write(Sink&, const Pingreq&, Version) {}
template <class Sink>
void write(Sink&, const Pingresp&, Version) {}

// DISCONNECT and AUTH: an empty body stands for code 0 without properties.
template <class Sink, class T>
void write_code_and_properties(Sink& s, const T& packet, Version version) {
  if (version == Version::v3_1_1) return;
  const bool properties = has_properties(packet.properties);
  if (packet.reason_code == ReasonCode::success && !properties) return;
  s.u8(byte_of(packet.reason_code));
  if (properties) detail::write_properties(s, packet.properties);
}

template <class Sink>
void write(Sink& s, const Disconnect& d, Version version) {
  write_code_and_properties(s, d, version);
}
template <class Sink>
void write(Sink& s, const Auth& a, Version version) {
  write_code_and_properties(s, a, version);
}

// The remaining length of a packet whose body `body` writes, followed by
// `unwritten` bytes the caller sends separately.
template <class Body>
std::expected<std::size_t, EncodeError> remaining_length(const Body& body, std::size_t unwritten) {
  SizeCounter counter;
  body(counter);
  const std::size_t remaining = counter.size + unwritten;
  if (counter.unencodable || remaining > detail::max_varint) {
    return std::unexpected(EncodeError::not_encodable);
  }
  return remaining;
}

std::size_t total_size(std::size_t remaining) {
  return 1 + detail::varint_size(static_cast<std::uint32_t>(remaining)) + remaining;
}

template <class Body>
std::expected<std::size_t, EncodeError> size_of(const Body& body, std::size_t unwritten) {
  const auto remaining = remaining_length(body, unwritten);
  if (!remaining) return std::unexpected(remaining.error());
  return total_size(*remaining);
}

template <class Body>
std::expected<void, EncodeError> emit(std::uint8_t first_byte, const Body& body,
                                      std::size_t unwritten, std::vector<std::uint8_t>& out,
                                      std::uint32_t max_packet_size) {
  const auto remaining = remaining_length(body, unwritten);
  if (!remaining) return std::unexpected(remaining.error());
  const std::size_t total = total_size(*remaining);
  if (total > max_packet_size) return std::unexpected(EncodeError::packet_too_large);
  const std::size_t start = out.size();
  out.resize(start + total - unwritten);
  ByteWriter writer{out.data() + start};
  writer.u8(first_byte);
  writer.varint(static_cast<std::uint32_t>(*remaining));
  body(writer);
  assert(writer.pos == out.data() + out.size());
  return {};
}

std::uint8_t first_byte_of(const Packet& packet) {
  if (const auto* publish = std::get_if<Publish>(&packet)) return first_byte_of(head_of(*publish));
  const PacketType type = packet_type(packet);
  return static_cast<std::uint8_t>(static_cast<unsigned>(type) << 4 | required_flags(type));
}

bool exists_in(const Packet& packet, Version version) {
  return version == Version::v5 || !std::holds_alternative<Auth>(packet);
}

}  // namespace

std::expected<std::size_t, EncodeError> encoded_size(const Packet& packet, Version version) {
  if (!exists_in(packet, version)) return std::unexpected(EncodeError::not_encodable);
  return size_of(
      [&](SizeCounter& s) { std::visit([&](const auto& p) { write(s, p, version); }, packet); }, 0);
}

std::expected<void, EncodeError> encode(const Packet& packet, Version version,
                                        std::vector<std::uint8_t>& out,
                                        std::uint32_t max_packet_size) {
  if (!exists_in(packet, version)) return std::unexpected(EncodeError::not_encodable);
  const auto body = [&](auto& sink) {
    std::visit([&](const auto& p) { write(sink, p, version); }, packet);
  };
  return emit(first_byte_of(packet), body, 0, out, max_packet_size);
}

std::expected<void, EncodeError> encode_publish_head(const Publish& publish, Version version,
                                                     std::vector<std::uint8_t>& out,
                                                     std::uint32_t max_packet_size) {
  const PublishHead head = head_of(publish);
  const auto body = [&](auto& sink) { write_head(sink, head, version); };
  return emit(first_byte_of(head), body, publish.payload.size(), out, max_packet_size);
}

std::expected<std::size_t, EncodeError> encoded_publish_size(const Publish& publish,
                                                             const PublishDelivery& delivery,
                                                             Version version) {
  const PublishHead head = head_of(publish, delivery);
  return size_of([&](SizeCounter& s) { write_head(s, head, version); }, publish.payload.size());
}

std::expected<void, EncodeError> encode_publish_head(const Publish& publish,
                                                     const PublishDelivery& delivery,
                                                     Version version,
                                                     std::vector<std::uint8_t>& out,
                                                     std::uint32_t max_packet_size) {
  const PublishHead head = head_of(publish, delivery);
  const auto body = [&](auto& sink) { write_head(sink, head, version); };
  return emit(first_byte_of(head), body, publish.payload.size(), out, max_packet_size);
}

}  // namespace mqtt::codec
