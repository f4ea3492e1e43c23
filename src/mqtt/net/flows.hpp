#pragma once
// The packet flows of one connection, as functions over its Link: the
// handshake and the opening of the session, PUBLISH with its
// acknowledgement, SUBSCRIBE, UNSUBSCRIBE, the QoS acknowledgements of the
// server's deliveries, PINGREQ and DISCONNECT. dispatch() is the one place
// that picks the flow for a frame.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "mqtt/codec/packets.hpp"
#include "mqtt/net/link.hpp"

namespace mqtt::net {

// A frame whose flow may wait for a hook: CONNECT (decoded by the handshake
// itself), PUBLISH and SUBSCRIBE. Its body lies in the read buffer, which
// stays put until the flow is done.
struct Waiting {
  enum class Flow : std::uint8_t { handshake, publish, subscribe };
  Flow flow;
  std::uint8_t first_byte;
  std::span<const std::uint8_t> body;
  std::optional<codec::Packet> packet;  // publish, subscribe
};

// Handles a complete frame whose flow waits for nothing, at once; a frame
// whose flow may wait comes back as Waiting, for complete(). Only the
// latter cost a coroutine frame, one each.
std::variant<Outcome, Waiting> dispatch(Link& link, std::uint8_t first_byte, std::span<const std::uint8_t> body);
// The flow of a waiting frame; `waiting` must outlive the wait.
boost::asio::awaitable<Outcome> complete(Link& link, Waiting& waiting);

}  // namespace mqtt::net
