#pragma once
// The values the application exchanges with the engine outside the hooks:
// who a message comes from, the message itself, and the answers of route and
// kick.

#include <cstdint>
#include <optional>
#include <string>

#include "mqtt/codec/packets.hpp"
#include "mqtt/codec/payload.hpp"
#include "mqtt/codec/properties.hpp"

namespace mqtt {

// Names one network connection; unique within the process and never reused.
using ConnectionId = std::uint64_t;

// A client as the engine knows it: the node it lives on and its client id.
struct Identity {
  std::uint64_t node_id = 1;
  std::string client_id;
};

// Who publishes a message routed by the application.
struct Origin {
  enum class Kind { system, client };
  Kind kind = Kind::system;
  Identity identity;
};

// A publication handed to Registry::route.
struct Message {
  std::string topic;
  codec::Payload payload;
  codec::QoS qos = codec::QoS::at_most_once;
  bool retain = false;
  bool dup = false;  // per delivery on the wire; ignored when routing
  codec::Properties properties;
  // Delivers only to this client's matching subscriptions.
  std::optional<std::string> target_client;
};

// One subscriber a routed message did not reach, and why.
struct FailedDelivery {
  std::string client_id;
  std::string reason;
};

// What a kick does to the session besides closing its connection.
struct KickFlags {
  bool clean_start = false;          // discard the session entirely
  bool clear_subscriptions = false;  // keep the session, drop its subscriptions
  bool administrative = true;        // a 5.0 client hears 0x98 Administrative action
};

enum class KickResult {
  not_present,  // no session with that client id
  kicked,       // its connection was closed
  offline,      // the session exists but had no connection
};

}  // namespace mqtt
