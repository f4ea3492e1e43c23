#include "mqtt/codec/decode.hpp"

#include <array>
#include <initializer_list>
#include <string_view>

#include "mqtt/codec/detail_properties.hpp"
#include "mqtt/codec/detail_wire.hpp"
#include "mqtt/codec/topic.hpp"

namespace mqtt::codec {

namespace {

using detail::PropertyContext;
using detail::Reader;
using Status = std::expected<void, DecodeError>;

std::unexpected<DecodeError> fail(ReasonCode code, std::string_view message) {
  return std::unexpected(DecodeError{code, message});
}

std::unexpected<DecodeError> malformed(std::string_view message) {
  return fail(ReasonCode::malformed_packet, message);
}

std::unexpected<DecodeError> malformed(const Reader& reader) { return malformed(reader.error()); }

std::unexpected<DecodeError> protocol_error(std::string_view message) {
  return fail(ReasonCode::protocol_error, message);
}

// The reason codes one packet type may carry (5.0).
class CodeSet {
 public:
  constexpr CodeSet(std::initializer_list<std::uint8_t> codes) {
    for (const std::uint8_t code : codes) bits_[code / 64] |= std::uint64_t{1} << (code % 64);
  }
  constexpr bool contains(std::uint8_t code) const {
    return (bits_[code / 64] >> (code % 64) & 1) != 0;
  }

 private:
  std::array<std::uint64_t, 4> bits_{};
};

constexpr CodeSet connack_codes{0x00, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
                                0x8A, 0x8C, 0x90, 0x95, 0x97, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9F};
constexpr CodeSet puback_codes{0x00, 0x10, 0x80, 0x83, 0x87, 0x90, 0x91, 0x97, 0x99};
constexpr CodeSet pubrel_codes{0x00, 0x92};
constexpr CodeSet suback_codes{0x00, 0x01, 0x02, 0x80, 0x83, 0x87,
                               0x8F, 0x91, 0x97, 0x9E, 0xA1, 0xA2};
constexpr CodeSet unsuback_codes{0x00, 0x11, 0x80, 0x83, 0x87, 0x8F, 0x91};
constexpr CodeSet disconnect_codes{0x00, 0x04, 0x80, 0x81, 0x82, 0x83, 0x87, 0x89, 0x8B, 0x8D,
                                   0x8E, 0x8F, 0x90, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
                                   0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0, 0xA1, 0xA2};
constexpr CodeSet auth_codes{0x00, 0x18, 0x19};

Status read_reason_code(Reader& r, const CodeSet& valid, ReasonCode& out) {
  std::uint8_t code;
  if (!r.u8(code)) return malformed(r);
  if (!valid.contains(code)) return malformed("reason code not valid for this packet");
  out = static_cast<ReasonCode>(code);
  return {};
}

Status read_packet_id(Reader& r, std::uint16_t& out) {
  if (!r.u16(out)) return malformed(r);
  if (out == 0) return protocol_error("packet identifier 0");  // [MQTT-2.3.1-1]
  return {};
}

Status read_string(Reader& r, std::string& out) {
  std::string_view text;
  if (!r.utf8(text)) return malformed(r);
  out.assign(text);
  return {};
}

Status read_connect(Reader& r, Connect& c) {
  std::string_view name;
  std::uint8_t level;
  if (!r.binary(name) || !r.u8(level)) return malformed(r);
  if (name == "MQTT" && (level == 4 || level == 5)) {
    c.version = static_cast<Version>(level);
  } else if (name == "MQTT" || name == "MQIsdp") {
    return fail(ReasonCode::unsupported_protocol_version, "unsupported protocol level");
  } else {
    return protocol_error("unknown protocol name");
  }
  const bool v5 = c.version == Version::v5;

  std::uint8_t flags;
  if (!r.u8(flags) || !r.u16(c.keep_alive)) return malformed(r);
  if ((flags & 0x01) != 0) return malformed("CONNECT reserved flag set");  // [MQTT-3.1.2-3]
  c.clean_start = (flags & 0x02) != 0;
  const bool has_will = (flags & 0x04) != 0;
  const auto will_qos = static_cast<std::uint8_t>(flags >> 3 & 0x03);
  const bool will_retain = (flags & 0x20) != 0;
  const bool has_password = (flags & 0x40) != 0;
  const bool has_username = (flags & 0x80) != 0;
  if (will_qos == 3) return malformed("will QoS 3");
  if (!has_will && (will_qos != 0 || will_retain)) {
    return malformed("will QoS or retain without a will");
  }
  if (!v5 && has_password && !has_username) {
    return malformed("password without user name");  // 3.1.1 [MQTT-3.1.2-22]
  }

  if (v5) {
    if (auto read = detail::read_properties(r, PropertyContext::connect, c.properties); !read) {
      return read;
    }
  }
  if (auto read = read_string(r, c.client_id); !read) return read;
  if (has_will) {
    Will& will = c.will.emplace();
    will.qos = static_cast<QoS>(will_qos);
    will.retain = will_retain;
    if (v5) {
      if (auto read = detail::read_properties(r, PropertyContext::will, will.properties); !read) {
        return read;
      }
    }
    if (auto read = read_string(r, will.topic); !read) return read;
    // Published as it is later, so it must be a valid topic name now.
    if (!is_valid_topic_name(will.topic)) return malformed("invalid will topic");
    std::string_view message;
    if (!r.binary(message)) return malformed(r);
    will.payload = Payload(message);
  }
  if (has_username) {
    if (auto read = read_string(r, c.username.emplace()); !read) return read;
  }
  if (has_password) {
    std::string_view password;
    if (!r.binary(password)) return malformed(r);
    c.password.emplace(password);
  }
  return {};
}

Status read_connack(Reader& r, Version version, Connack& c) {
  std::uint8_t flags;
  if (!r.u8(flags)) return malformed(r);
  if ((flags & 0xFE) != 0) return malformed("CONNACK reserved flags set");
  c.session_present = (flags & 0x01) != 0;
  if (version == Version::v3_1_1) {
    std::uint8_t code;
    if (!r.u8(code)) return malformed(r);
    const auto reason = from_connect_return_code(code);
    if (!reason) return malformed("reserved CONNACK return code");
    c.reason_code = *reason;
    return {};
  }
  if (auto read = read_reason_code(r, connack_codes, c.reason_code); !read) return read;
  return detail::read_properties(r, PropertyContext::connack, c.properties);
}

Status read_publish(Reader& r, std::uint8_t flags, Version version, Publish& p) {
  const auto qos = static_cast<std::uint8_t>(flags >> 1 & 0x03);
  if (qos == 3) return malformed("PUBLISH QoS 3");  // [MQTT-3.3.1-4]
  p.qos = static_cast<QoS>(qos);
  p.dup = (flags & 0x08) != 0;
  p.retain = (flags & 0x01) != 0;
  if (p.dup && qos == 0) return malformed("DUP set on a QoS 0 PUBLISH");  // [MQTT-3.3.1-2]
  if (auto read = read_string(r, p.topic); !read) return read;
  if (qos != 0) {
    if (auto read = read_packet_id(r, p.packet_id); !read) return read;
  }
  if (version == Version::v5) {
    if (auto read = detail::read_properties(r, PropertyContext::publish, p.properties); !read) {
      return read;
    }
  }
  if (p.topic.empty()) {
    // 5.0 lets a Topic Alias stand in for the name.
    if (version == Version::v3_1_1) return malformed("empty topic name");  // [MQTT-4.7.3-1]
    if (!p.properties.topic_alias) return protocol_error("empty topic name without a Topic Alias");
  } else if (p.topic.find_first_of("+#") != std::string::npos) {
    return malformed("wildcard in a topic name");  // [MQTT-3.3.2-2]
  }
  p.payload = Payload(r.rest());
  return {};
}

template <class Ack>
Status read_publish_response(Reader& r, Version version, const CodeSet& codes,
                             PropertyContext context, Ack& ack) {
  if (auto read = read_packet_id(r, ack.packet_id); !read) return read;
  // 5.0 leaves out a Success code with no properties, and the property
  // length when there are none.
  if (version == Version::v3_1_1 || r.at_end()) return {};
  if (auto read = read_reason_code(r, codes, ack.reason_code); !read) return read;
  if (r.at_end()) return {};
  return detail::read_properties(r, context, ack.properties);
}

Status read_subscribe(Reader& r, Version version, Subscribe& s) {
  if (auto read = read_packet_id(r, s.packet_id); !read) return read;
  const bool v5 = version == Version::v5;
  if (v5) {
    if (auto read = detail::read_properties(r, PropertyContext::subscribe, s.properties); !read) {
      return read;
    }
  }
  if (r.at_end()) return protocol_error("SUBSCRIBE without a topic filter");  // [MQTT-3.8.3-3]
  while (!r.at_end()) {
    Subscription& entry = s.subscriptions.emplace_back();
    std::uint8_t options;
    if (auto read = read_string(r, entry.filter); !read) return read;
    if (!r.u8(options)) return malformed(r);
    const auto qos = static_cast<std::uint8_t>(options & 0x03);
    if (!v5) {
      if ((options & 0xFC) != 0) return malformed("SUBSCRIBE reserved bits set");
      if (qos == 3) return malformed("subscription QoS 3");
      entry.options.qos = static_cast<QoS>(qos);
      continue;
    }
    const auto retain_handling = static_cast<std::uint8_t>(options >> 4 & 0x03);
    if ((options & 0xC0) != 0)
      return malformed("subscription options reserved bits set");  // [MQTT-3.8.3-5]
    if (qos == 3) return protocol_error("subscription QoS 3");
    if (retain_handling == 3) return protocol_error("retain handling 3");
    entry.options.qos = static_cast<QoS>(qos);
    entry.options.no_local = (options & 0x04) != 0;
    entry.options.retain_as_published = (options & 0x08) != 0;
    entry.options.retain_handling = static_cast<RetainHandling>(retain_handling);
  }
  return {};
}

Status read_suback(Reader& r, Version version, Suback& s) {
  if (auto read = read_packet_id(r, s.packet_id); !read) return read;
  if (version == Version::v5) {
    if (auto read = detail::read_properties(r, PropertyContext::suback, s.properties); !read) {
      return read;
    }
  }
  if (r.at_end()) return protocol_error("SUBACK without a return code");
  while (!r.at_end()) {
    ReasonCode& code = s.reason_codes.emplace_back();
    if (version == Version::v5) {
      if (auto read = read_reason_code(r, suback_codes, code); !read) return read;
      continue;
    }
    std::uint8_t value;
    if (!r.u8(value)) return malformed(r);
    if (value > 2 && value != suback_failure_v3) {
      return malformed("reserved SUBACK return code");  // 3.1.1 [MQTT-3.9.3-2]
    }
    code = static_cast<ReasonCode>(value);
  }
  return {};
}

Status read_unsubscribe(Reader& r, Version version, Unsubscribe& u) {
  if (auto read = read_packet_id(r, u.packet_id); !read) return read;
  if (version == Version::v5) {
    if (auto read = detail::read_properties(r, PropertyContext::unsubscribe, u.properties); !read) {
      return read;
    }
  }
  if (r.at_end()) return protocol_error("UNSUBSCRIBE without a topic filter");  // [MQTT-3.10.3-2]
  while (!r.at_end()) {
    if (auto read = read_string(r, u.filters.emplace_back()); !read) return read;
  }
  return {};
}

Status read_unsuback(Reader& r, Version version, Unsuback& u) {
  if (auto read = read_packet_id(r, u.packet_id); !read) return read;
  if (version == Version::v3_1_1) return {};
  if (auto read = detail::read_properties(r, PropertyContext::unsuback, u.properties); !read) {
    return read;
  }
  if (r.at_end()) return protocol_error("UNSUBACK without a reason code");
  while (!r.at_end()) {
    if (auto read = read_reason_code(r, unsuback_codes, u.reason_codes.emplace_back()); !read) {
      return read;
    }
  }
  return {};
}

// DISCONNECT and AUTH: an empty body means code 0; a code without properties
// may leave out the property length.
template <class T>
Status read_code_and_properties(Reader& r, Version version, const CodeSet& codes,
                                PropertyContext context, T& packet) {
  if (version == Version::v3_1_1 || r.at_end()) return {};
  if (auto read = read_reason_code(r, codes, packet.reason_code); !read) return read;
  if (r.at_end()) return {};
  return detail::read_properties(r, context, packet.properties);
}

// Builds the packet in place in the result, then insists that the reader
// used up the whole body.
template <class T, class Read>
std::expected<Packet, DecodeError> read_packet(std::span<const std::uint8_t> body, std::size_t max_properties_bytes,
                                               Read read) {
  std::expected<Packet, DecodeError> result(std::in_place, std::in_place_type<T>);
  Reader r(body);
  r.property_budget() = max_properties_bytes;
  if (auto status = read(r, std::get<T>(*result)); !status) return std::unexpected(status.error());
  if (!r.at_end()) return malformed("bytes after the end of the packet");
  return result;
}

}  // namespace

std::expected<Connect, DecodeError> decode_connect(std::span<const std::uint8_t> body,
                                                   std::size_t max_properties_bytes) {
  Connect connect;
  Reader r(body);
  r.property_budget() = max_properties_bytes;
  if (auto status = read_connect(r, connect); !status) return std::unexpected(status.error());
  if (!r.at_end()) return malformed("bytes after the end of the packet");
  return connect;
}

std::optional<Version> connect_version(std::span<const std::uint8_t> body) {
  Reader r(body);
  std::string_view name;
  std::uint8_t level;
  if (!r.binary(name) || !r.u8(level) || name != "MQTT") return std::nullopt;
  if (level == 4 || level == 5) return static_cast<Version>(level);
  return std::nullopt;
}

std::expected<Packet, DecodeError> decode(std::uint8_t first_byte, std::span<const std::uint8_t> body,
                                          Version version, std::size_t max_properties_bytes) {
  const auto type = static_cast<PacketType>(first_byte >> 4);
  const auto flags = static_cast<std::uint8_t>(first_byte & 0x0F);
  if (first_byte >> 4 == 0) return malformed("reserved packet type 0");
  if (type == PacketType::auth && version == Version::v3_1_1) {
    return malformed("reserved packet type 15");
  }
  if (type != PacketType::publish && flags != required_flags(type)) {
    return malformed("invalid fixed header flags");  // [MQTT-2.2.2-1] [MQTT-2.2.2-2]
  }

  switch (type) {
    case PacketType::connect:
      return read_packet<Connect>(body, max_properties_bytes,
          [](Reader& r, Connect& c) { return read_connect(r, c); });
    case PacketType::connack:
      return read_packet<Connack>(body, max_properties_bytes,
          [&](Reader& r, Connack& c) { return read_connack(r, version, c); });
    case PacketType::publish:
      return read_packet<Publish>(body, max_properties_bytes,
          [&](Reader& r, Publish& p) { return read_publish(r, flags, version, p); });
    case PacketType::puback:
      return read_packet<Puback>(body, max_properties_bytes, [&](Reader& r, Puback& a) {
        return read_publish_response(r, version, puback_codes, PropertyContext::puback, a);
      });
    case PacketType::pubrec:
      return read_packet<Pubrec>(body, max_properties_bytes, [&](Reader& r, Pubrec& a) {
        return read_publish_response(r, version, puback_codes, PropertyContext::pubrec, a);
      });
    case PacketType::pubrel:
      return read_packet<Pubrel>(body, max_properties_bytes, [&](Reader& r, Pubrel& a) {
        return read_publish_response(r, version, pubrel_codes, PropertyContext::pubrel, a);
      });
    case PacketType::pubcomp:
      return read_packet<Pubcomp>(body, max_properties_bytes, [&](Reader& r, Pubcomp& a) {
        return read_publish_response(r, version, pubrel_codes, PropertyContext::pubcomp, a);
      });
    case PacketType::subscribe:
      return read_packet<Subscribe>(body, max_properties_bytes,
          [&](Reader& r, Subscribe& s) { return read_subscribe(r, version, s); });
    case PacketType::suback:
      return read_packet<Suback>(body, max_properties_bytes,
          [&](Reader& r, Suback& s) { return read_suback(r, version, s); });
    case PacketType::unsubscribe:
      return read_packet<Unsubscribe>(body, max_properties_bytes,
          [&](Reader& r, Unsubscribe& u) { return read_unsubscribe(r, version, u); });
    case PacketType::unsuback:
      return read_packet<Unsuback>(body, max_properties_bytes,
          [&](Reader& r, Unsuback& u) { return read_unsuback(r, version, u); });
    case PacketType::pingreq:
      return read_packet<Pingreq>(body, max_properties_bytes, [](Reader&, Pingreq&) { return Status{}; });
    case PacketType::pingresp:
      return read_packet<Pingresp>(body, max_properties_bytes, [](Reader&, Pingresp&) { return Status{}; });
    case PacketType::disconnect:
      return read_packet<Disconnect>(body, max_properties_bytes, [&](Reader& r, Disconnect& d) {
        return read_code_and_properties(r, version, disconnect_codes, PropertyContext::disconnect,
                                        d);
      });
    case PacketType::auth:
      return read_packet<Auth>(body, max_properties_bytes, [&](Reader& r, Auth& a) {
        return read_code_and_properties(r, version, auth_codes, PropertyContext::auth, a);
      });
  }
  return malformed("reserved packet type");
}

}  // namespace mqtt::codec
