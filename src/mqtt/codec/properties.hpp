#pragma once
// MQTT 5.0 properties: the optional typed fields carried by most packets.
// 3.1.1 packets have none; their encodings leave these out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mqtt::codec {

// Property identifiers as they appear on the wire.
enum class PropertyId : std::uint8_t {
  payload_format_indicator = 0x01,           // byte
  message_expiry_interval = 0x02,            // four-byte integer
  content_type = 0x03,                       // UTF-8 string
  response_topic = 0x08,                     // UTF-8 string
  correlation_data = 0x09,                   // binary data
  subscription_identifier = 0x0B,            // variable byte integer
  session_expiry_interval = 0x11,            // four-byte integer
  assigned_client_identifier = 0x12,         // UTF-8 string
  server_keep_alive = 0x13,                  // two-byte integer
  authentication_method = 0x15,              // UTF-8 string
  authentication_data = 0x16,                // binary data
  request_problem_information = 0x17,        // byte
  will_delay_interval = 0x18,                // four-byte integer
  request_response_information = 0x19,       // byte
  response_information = 0x1A,               // UTF-8 string
  server_reference = 0x1C,                   // UTF-8 string
  reason_string = 0x1F,                      // UTF-8 string
  receive_maximum = 0x21,                    // two-byte integer
  topic_alias_maximum = 0x22,                // two-byte integer
  topic_alias = 0x23,                        // two-byte integer
  maximum_qos = 0x24,                        // byte
  retain_available = 0x25,                   // byte
  user_property = 0x26,                      // UTF-8 string pair
  maximum_packet_size = 0x27,                // four-byte integer
  wildcard_subscription_available = 0x28,    // byte
  subscription_identifier_available = 0x29,  // byte
  shared_subscription_available = 0x2A,      // byte
};

// One User Property; the same name may occur several times, in order.
struct UserProperty {
  std::string name;
  std::string value;

  friend bool operator==(const UserProperty&, const UserProperty&) = default;
};

// Every property a packet may carry; which of them a packet type allows is
// checked when decoding. Byte properties that only take 0 or 1 are bools.
// Binary data (correlation data, authentication data) is held in strings.
// The encoder writes whatever is set, in identifier order.
struct Properties {
  std::optional<std::uint8_t> payload_format_indicator;  // 0 bytes, 1 UTF-8
  std::optional<std::uint32_t> message_expiry_interval;
  std::optional<std::string> content_type;
  std::optional<std::string> response_topic;
  std::optional<std::string> correlation_data;
  // Several only in a PUBLISH sent to a client; 1..268435455.
  std::vector<std::uint32_t> subscription_identifiers;
  std::optional<std::uint32_t> session_expiry_interval;
  std::optional<std::string> assigned_client_identifier;
  std::optional<std::uint16_t> server_keep_alive;
  std::optional<std::string> authentication_method;
  std::optional<std::string> authentication_data;
  std::optional<bool> request_problem_information;
  std::optional<std::uint32_t> will_delay_interval;
  std::optional<bool> request_response_information;
  std::optional<std::string> response_information;
  std::optional<std::string> server_reference;
  std::optional<std::string> reason_string;
  std::optional<std::uint16_t> receive_maximum;
  std::optional<std::uint16_t> topic_alias_maximum;
  std::optional<std::uint16_t> topic_alias;
  std::optional<std::uint8_t> maximum_qos;  // 0 or 1
  std::optional<bool> retain_available;
  std::vector<UserProperty> user_properties;
  std::optional<std::uint32_t> maximum_packet_size;
  std::optional<bool> wildcard_subscription_available;
  std::optional<bool> subscription_identifier_available;
  std::optional<bool> shared_subscription_available;

  friend bool operator==(const Properties&, const Properties&) = default;
};

// What decoded properties hold beyond their Properties record: the bytes of
// each string and binary property, for each User Property its record and
// the bytes of its name and value, for each Subscription Identifier four
// bytes. Decoding bounds a packet's properties by this measure.
std::size_t decoded_size(const Properties& properties);

// The decoded size a packet's properties may have when no bound is given.
inline constexpr std::size_t no_properties_limit = static_cast<std::size_t>(-1);

}  // namespace mqtt::codec
