#pragma once
// What the packet flows need of the connection they serve: the engine, the
// listener's settings, the client's protocol state and session, and a place
// to queue packets. A connection is one; a unit test drives the flows through
// one of its own, without a socket.

#include <cstdint>
#include <memory>
#include <optional>

#include "mqtt/codec/packets.hpp"
#include "mqtt/codec/reason_code.hpp"
#include "mqtt/engine/context.hpp"
#include "mqtt/engine/hooks.hpp"
#include "mqtt/engine/message.hpp"
#include "mqtt/engine/protocol.hpp"
#include "mqtt/engine/registry.hpp"
#include "mqtt/engine/session.hpp"
#include "mqtt/engine/session_owner.hpp"
#include "mqtt/engine/settings.hpp"

namespace mqtt::net {

// What becomes of the connection once a flow has handled a packet.
struct Outcome {
  enum class Next : std::uint8_t { read_on, close };
  Next next = Next::read_on;
  // On close: the reason of a DISCONNECT to send first, when the protocol
  // has one for this client (5.0, after its CONNECT).
  std::optional<codec::ReasonCode> disconnect;

  static Outcome read_on() { return {}; }
  static Outcome close(std::optional<codec::ReasonCode> reason = std::nullopt) { return {Next::close, reason}; }
  bool closes() const { return next == Next::close; }
};

// The client's side of the conversation: what the flows read and change.
struct Peer {
  Peer(const ListenerSettings& settings, ConnectionId id) : protocol(settings, id) {}

  engine::Protocol protocol;
  std::shared_ptr<engine::Session> session;  // once admitted
  std::unique_ptr<HookParameter> publish_param;  // reused for every PUBLISH
  bool superuser : 1 = false;
  bool admitted : 1 = false;
  // The session may have deliveries to take: set by the flows, cleared by
  // the writer as it takes them.
  bool deliveries_ready : 1 = false;
};

class Link {
 public:
  virtual Context& context() = 0;
  virtual const ListenerSettings& settings() const = 0;
  virtual Peer& peer() = 0;
  // The connection as the hooks see it.
  virtual ConnectionInfo info() const = 0;
  // Queues a packet, encoded in `version`, for the next write.
  virtual void send(const codec::Packet& packet, codec::Version version) = 0;
  void send(const codec::Packet& packet) { send(packet, peer().protocol.version()); }
  // Whether the connection is ending: a flow that waited gives up.
  virtual bool closing() const = 0;
  // What the session is attached to: the connection.
  virtual std::shared_ptr<engine::SessionOwner> owner() = 0;
  // The session is attached and its CONNACK queued: the handshake is over.
  virtual void on_admitted() = 0;
  // Routes a message the client published; `refuse_over_retained_bound` as
  // Registry::publish.
  virtual Registry::Published publish(const engine::MessagePtr& message, bool refuse_over_retained_bound) = 0;

 protected:
  ~Link() = default;
};

}  // namespace mqtt::net
