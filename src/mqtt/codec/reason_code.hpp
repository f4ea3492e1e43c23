#pragma once
// MQTT 5.0 reason codes, and their mapping to the MQTT 3.1.1 return codes.

#include <cstdint>
#include <optional>
#include <string_view>

namespace mqtt::codec {

// Every MQTT 5.0 reason code. Several names share a value where the
// standard gives one code a different meaning per packet type.
enum class ReasonCode : std::uint8_t {
  success = 0x00,
  normal_disconnection = 0x00,
  granted_qos_0 = 0x00,
  granted_qos_1 = 0x01,
  granted_qos_2 = 0x02,
  disconnect_with_will_message = 0x04,
  no_matching_subscribers = 0x10,
  no_subscription_existed = 0x11,
  continue_authentication = 0x18,
  re_authenticate = 0x19,
  unspecified_error = 0x80,
  malformed_packet = 0x81,
  protocol_error = 0x82,
  implementation_specific_error = 0x83,
  unsupported_protocol_version = 0x84,
  client_identifier_not_valid = 0x85,
  bad_user_name_or_password = 0x86,
  not_authorized = 0x87,
  server_unavailable = 0x88,
  server_busy = 0x89,
  banned = 0x8A,
  server_shutting_down = 0x8B,
  bad_authentication_method = 0x8C,
  keep_alive_timeout = 0x8D,
  session_taken_over = 0x8E,
  topic_filter_invalid = 0x8F,
  topic_name_invalid = 0x90,
  packet_identifier_in_use = 0x91,
  packet_identifier_not_found = 0x92,
  receive_maximum_exceeded = 0x93,
  topic_alias_invalid = 0x94,
  packet_too_large = 0x95,
  message_rate_too_high = 0x96,
  quota_exceeded = 0x97,
  administrative_action = 0x98,
  payload_format_invalid = 0x99,
  retain_not_supported = 0x9A,
  qos_not_supported = 0x9B,
  use_another_server = 0x9C,
  server_moved = 0x9D,
  shared_subscriptions_not_supported = 0x9E,
  connection_rate_exceeded = 0x9F,
  maximum_connect_time = 0xA0,
  subscription_identifiers_not_supported = 0xA1,
  wildcard_subscriptions_not_supported = 0xA2,
};

// The MQTT 3.1.1 CONNACK return codes.
enum class ConnectReturnCode : std::uint8_t {
  accepted = 0,
  unacceptable_protocol_version = 1,
  identifier_rejected = 2,
  server_unavailable = 3,
  bad_user_name_or_password = 4,
  not_authorized = 5,
};

// The MQTT 3.1.1 SUBACK return code for a refused subscription.
inline constexpr std::uint8_t suback_failure_v3 = 0x80;

// True for codes 0x80 and above, which report a failure.
constexpr bool is_failure(ReasonCode code) { return static_cast<std::uint8_t>(code) >= 0x80; }

// The 3.1.1 return code closest in meaning to a 5.0 CONNACK reason code;
// causes 3.1.1 cannot name (quota, rate, busy, ...) become server unavailable.
ConnectReturnCode to_connect_return_code(ReasonCode code);

// The 5.0 reason code a 3.1.1 return code stands for, or nullopt for the
// reserved values 6..255.
std::optional<ReasonCode> from_connect_return_code(std::uint8_t code);

// A short English name of the code for logs, e.g. "Malformed Packet"; the
// CONNACK/PUBACK meaning where names share a value.
std::string_view reason_code_name(ReasonCode code);

}  // namespace mqtt::codec
