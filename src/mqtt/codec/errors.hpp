#pragma once
// What decoding and encoding hand back when they cannot do their job.

#include <cstdint>
#include <string_view>

#include "mqtt/codec/reason_code.hpp"

namespace mqtt::codec {

// Why bytes were refused: the reason code to report (Malformed Packet,
// Protocol Error, Packet too large, Unsupported Protocol Version, Topic Alias
// invalid) and a short static description for logs.
struct DecodeError {
  ReasonCode code = ReasonCode::malformed_packet;
  std::string_view message;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

enum class EncodeError : std::uint8_t {
  // Larger than the maximum packet size the caller gave.
  packet_too_large,
  // Cannot be put on the wire at all: a string or binary field over 65535
  // bytes, a variable byte integer over 268435455 (remaining length,
  // subscription identifier), or AUTH in 3.1.1.
  not_encodable,
};

}  // namespace mqtt::codec
