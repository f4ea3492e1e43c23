#pragma once
// The fifteen MQTT control packets as plain structs, shared by both protocol
// versions: fields a version lacks keep their defaults when decoding and are
// left out when encoding (properties, reason codes of acknowledgements and
// DISCONNECT, subscription options beyond QoS in 3.1.1).

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mqtt/codec/payload.hpp"
#include "mqtt/codec/properties.hpp"
#include "mqtt/codec/reason_code.hpp"
#include "mqtt/codec/version.hpp"

namespace mqtt::codec {

// The packet type in the high nibble of the first byte.
enum class PacketType : std::uint8_t {
  connect = 1,
  connack = 2,
  publish = 3,
  puback = 4,
  pubrec = 5,
  pubrel = 6,
  pubcomp = 7,
  subscribe = 8,
  suback = 9,
  unsubscribe = 10,
  unsuback = 11,
  pingreq = 12,
  pingresp = 13,
  disconnect = 14,
  auth = 15,
};

// The fixed-header flags every packet type but PUBLISH must carry
// [MQTT-2.2.2-1].
constexpr std::uint8_t required_flags(PacketType type) {
  switch (type) {
    case PacketType::pubrel:
    case PacketType::subscribe:
    case PacketType::unsubscribe:
      return 0x02;
    default:
      return 0x00;
  }
}

// A maximum packet size that lets every packet through.
inline constexpr std::uint32_t no_packet_size_limit = std::numeric_limits<std::uint32_t>::max();

enum class QoS : std::uint8_t { at_most_once = 0, at_least_once = 1, exactly_once = 2 };

// When retained messages are sent for a new subscription (5.0).
enum class RetainHandling : std::uint8_t {
  send_on_subscribe = 0,
  send_if_new_subscription = 1,
  do_not_send = 2,
};

struct Will {
  std::string topic;
  Payload payload;
  QoS qos = QoS::at_most_once;
  bool retain = false;
  Properties properties;  // will properties (5.0)

  friend bool operator==(const Will&, const Will&) = default;
};

struct Connect {
  Version version = Version::v5;
  bool clean_start = true;  // Clean Session in 3.1.1
  std::uint16_t keep_alive = 0;
  std::string client_id;  // may be empty; whether that is accepted is not the codec's call
  std::optional<Will> will;
  std::optional<std::string> username;
  std::optional<std::string> password;  // binary data
  Properties properties;

  friend bool operator==(const Connect&, const Connect&) = default;
};

// In 3.1.1 the reason code travels as the nearest return code.
struct Connack {
  bool session_present = false;
  ReasonCode reason_code = ReasonCode::success;
  Properties properties;

  friend bool operator==(const Connack&, const Connack&) = default;
};

struct Publish {
  std::string topic;  // empty only in 5.0 with a Topic Alias
  Payload payload;
  QoS qos = QoS::at_most_once;
  bool retain = false;
  bool dup = false;
  std::uint16_t packet_id = 0;  // non-zero exactly when qos > 0
  Properties properties;

  friend bool operator==(const Publish&, const Publish&) = default;
};

struct Puback {
  std::uint16_t packet_id = 0;
  ReasonCode reason_code = ReasonCode::success;
  Properties properties;

  friend bool operator==(const Puback&, const Puback&) = default;
};

struct Pubrec {
  std::uint16_t packet_id = 0;
  ReasonCode reason_code = ReasonCode::success;
  Properties properties;

  friend bool operator==(const Pubrec&, const Pubrec&) = default;
};

struct Pubrel {
  std::uint16_t packet_id = 0;
  ReasonCode reason_code = ReasonCode::success;
  Properties properties;

  friend bool operator==(const Pubrel&, const Pubrel&) = default;
};

struct Pubcomp {
  std::uint16_t packet_id = 0;
  ReasonCode reason_code = ReasonCode::success;
  Properties properties;

  friend bool operator==(const Pubcomp&, const Pubcomp&) = default;
};

struct SubscriptionOptions {
  QoS qos = QoS::at_most_once;  // the maximum QoS granted
  bool no_local = false;
  bool retain_as_published = false;
  RetainHandling retain_handling = RetainHandling::send_on_subscribe;

  friend bool operator==(const SubscriptionOptions&, const SubscriptionOptions&) = default;
};

// One entry of a SUBSCRIBE. The filter is well-formed UTF-8 but not checked
// as a filter: an invalid one fails only its own SUBACK entry (0x8F in 5.0,
// 0x80 in 3.1.1), which the protocol layer decides with is_valid_topic_filter.
struct Subscription {
  std::string filter;
  SubscriptionOptions options;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct Subscribe {
  std::uint16_t packet_id = 0;
  std::vector<Subscription> subscriptions;  // at least one
  Properties properties;

  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

// 3.1.1 return codes map to granted_qos_0/1/2 and unspecified_error (0x80);
// any failure code is sent as 0x80 in 3.1.1.
struct Suback {
  std::uint16_t packet_id = 0;
  std::vector<ReasonCode> reason_codes;
  Properties properties;

  friend bool operator==(const Suback&, const Suback&) = default;
};

// Filters are checked like those of SUBSCRIBE: UTF-8 here, validity later.
struct Unsubscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::string> filters;  // at least one
  Properties properties;

  friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};

// 3.1.1 UNSUBACK has no reason codes: the list stays empty.
struct Unsuback {
  std::uint16_t packet_id = 0;
  std::vector<ReasonCode> reason_codes;
  Properties properties;

  friend bool operator==(const Unsuback&, const Unsuback&) = default;
};

struct Pingreq {
  friend bool operator==(const Pingreq&, const Pingreq&) = default;
};

struct Pingresp {
  friend bool operator==(const Pingresp&, const Pingresp&) = default;
};

struct Disconnect {
  ReasonCode reason_code = ReasonCode::normal_disconnection;
  Properties properties;

  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

// 5.0 only.
struct Auth {
  ReasonCode reason_code = ReasonCode::success;
  Properties properties;

  friend bool operator==(const Auth&, const Auth&) = default;
};

// Alternatives in packet type order: index() + 1 is the packet type.
using Packet = std::variant<Connect, Connack, Publish, Puback, Pubrec, Pubrel, Pubcomp, Subscribe,
                            Suback, Unsubscribe, Unsuback, Pingreq, Pingresp, Disconnect, Auth>;

// The type of the packet held.
inline PacketType packet_type(const Packet& packet) {
  return static_cast<PacketType>(packet.index() + 1);
}

}  // namespace mqtt::codec
