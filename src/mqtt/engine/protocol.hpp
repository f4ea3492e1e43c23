#pragma once
// The per-connection protocol rules of a server, for MQTT 3.1.1 and 5.0: it
// judges the CONNECT, builds the CONNACK, tracks keep-alive, topic aliases,
// the inbound QoS 2 exchanges and the will, and says which packets end the
// connection. It does no I/O and calls no hook: the connection asks it,
// does what it says, and reports back.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mqtt/codec/packets.hpp"
#include "mqtt/codec/reason_code.hpp"
#include "mqtt/engine/hooks.hpp"
#include "mqtt/engine/session.hpp"
#include "mqtt/engine/settings.hpp"

namespace mqtt::engine {

// The Topic Alias Maximum offered when the listener leaves it at 0.
inline constexpr std::uint16_t default_topic_alias_maximum = 16;

// Why a CONNECT is not taken further: the CONNACK to answer with, if any,
// and the version to encode it in. The connection closes afterwards.
struct ConnectRefusal {
  std::optional<codec::Connack> connack;
  codec::Version version = codec::Version::v3_1_1;
};

// What to do with an inbound PUBLISH that broke no rule.
enum class PublishPlan {
  route,      // pass the publish hook, route, then acknowledge
  duplicate,  // a QoS 2 PUBLISH already received: acknowledge only [MQTT-4.3.3-9]
  refuse,     // drop it and acknowledge with refusal()
};

class Protocol {
 public:
  enum class Phase : std::uint8_t { awaiting_connect, authenticating, connected, ended };

  // `connection` names the connection when a client identifier is assigned.
  Protocol(const ListenerSettings& settings, ConnectionId connection);

  Phase phase() const { return phase_; }

  // -- Handshake ------------------------------------------------------------

  // Judges the first packet of the connection: anything but a well-formed,
  // acceptable CONNECT is refused [MQTT-3.1.0-1]. On success the phase is
  // authenticating and the accessors below describe the client.
  std::expected<void, ConnectRefusal> on_first_packet(std::uint8_t first_byte,
                                                      std::span<const std::uint8_t> body);

  // As on_first_packet, for an already decoded CONNECT.
  std::expected<void, ConnectRefusal> on_connect(codec::Connect connect);

  // The CONNACK refusing the client in its version, for an authentication
  // decision or overload; the phase becomes ended.
  codec::Connack refuse(codec::ReasonCode reason);

  // The CONNACK admitting the client [MQTT-3.2.2-2]; the phase becomes
  // connected.
  codec::Connack accept(bool session_present);

  codec::Version version() const { return version_; }
  // The CONNECT as accepted (client id filled in when assigned); only while
  // the phase is authenticating.
  const codec::Connect& connect() const { return *connect_; }
  // The client id, assigned or as sent; likewise only while authenticating.
  const std::string& client_id() const { return connect_->client_id; }
  bool client_id_assigned() const { return client_id_assigned_; }
  // Clean Session (3.1.1) or Clean Start (5.0).
  bool clean_start() const { return clean_start_; }
  // No packet for this long ends the connection; zero: never [MQTT-3.1.2-24].
  std::chrono::milliseconds keep_alive_timeout() const { return std::chrono::milliseconds(keep_alive_timeout_ms_); }
  // How long the session outlives the connection.
  std::chrono::seconds session_expiry() const { return std::chrono::seconds(session_expiry_s_); }
  // What the client accepts from the server: its Receive Maximum and Maximum
  // Packet Size, within the listener's in-flight window.
  OutboundLimits outbound_limits() const;

  // -- Connected ------------------------------------------------------------

  // Whether a client may send this packet type once connected; the others
  // are a protocol error (a second CONNECT [MQTT-3.1.0-2], server-to-client
  // packets, AUTH without an authentication method).
  static bool client_may_send(codec::PacketType type);

  // The decoded size the properties of one packet may have (see
  // codec::decoded_size); a larger packet ends the connection with Packet too
  // large. Pass it to codec::decode.
  std::size_t properties_limit() const;

  // Checks an inbound PUBLISH and resolves its Topic Alias, filling in the
  // topic; the error is the reason code that ends the connection: among
  // others Receive Maximum exceeded for a QoS 1/2 PUBLISH beyond the
  // listener's receive_maximum unacknowledged, in either version.
  std::expected<PublishPlan, codec::ReasonCode> on_publish(codec::Publish& publish);

  // Why the last PUBLISH judged `refuse` was refused.
  codec::ReasonCode refusal() const { return refusal_; }

  // The acknowledgement of an inbound PUBLISH after routing it, or after the
  // publish hook refused it with `refusal`: nothing for QoS 0, PUBACK for
  // QoS 1, PUBREC for QoS 2. A 3.1.1 client gets a plain acknowledgement of a
  // refused message, a 5.0 client the refusal code. A QoS 2 PUBLISH that is
  // acknowledged without a failure code waits for its PUBREL.
  std::optional<codec::Packet> acknowledge(codec::QoS qos, std::uint16_t packet_id,
                                           std::optional<codec::ReasonCode> refusal);

  // The PUBCOMP for a PUBREL; an unknown identifier gets 0x92 in 5.0.
  codec::Pubcomp on_pubrel(const codec::Pubrel& pubrel);

  // Per filter of a SUBSCRIBE, the reason code refusing it before any hook
  // is asked (invalid filter, shared subscriptions off, too many levels), or
  // nullopt. The error ends the connection (No Local on a shared
  // subscription [MQTT-3.8.3-4]).
  std::expected<std::vector<std::optional<codec::ReasonCode>>, codec::ReasonCode> check_subscribe(
      const codec::Subscribe& subscribe) const;

  // The QoS a subscription is granted at most: the requested one within the
  // listener's maximum.
  codec::QoS cap_qos(codec::QoS requested) const;

  // Whether an UNSUBSCRIBE filter is one a subscription could have.
  bool valid_filter(std::string_view filter) const;

  // A DISCONNECT from the client: a normal one (reason 0x00) removes the
  // will [MQTT-3.1.2-10]; 0x04 and the other codes keep it. The error ends
  // the connection: a Session Expiry Interval set where CONNECT had none
  // [MQTT-3.14.2-2].
  std::expected<void, codec::ReasonCode> on_disconnect(const codec::Disconnect& disconnect);

  // -- End ------------------------------------------------------------------

  // The will to publish now that the connection is ending, unless a normal
  // DISCONNECT removed it; returns it once.
  std::optional<codec::Will> take_will();
  // The Will Delay Interval of the CONNECT (5.0), also after take_will().
  std::chrono::seconds will_delay() const;

  // The DISCONNECT to send before the server closes the connection for
  // `reason`: 5.0 only, and only once the CONNACK has admitted the client
  // [MQTT-3.14.0-1].
  std::optional<codec::Disconnect> server_disconnect(codec::ReasonCode reason) const;

  // Inbound QoS 2 packet identifiers awaiting PUBREL, handed to and from the
  // session so that exactly-once survives a reconnection.
  std::vector<std::uint16_t> release_inbound_qos2();
  void restore_inbound_qos2(std::vector<std::uint16_t> ids);
  std::size_t awaiting_pubrel() const { return extras_ ? extras_->awaiting_pubrel.size() : 0; }

 private:
  // What only some clients use: a will, topic aliases, QoS 2 publications.
  // Made on first use; a connection without any costs a pointer.
  struct Extras {
    std::unique_ptr<codec::Will> will;
    std::uint32_t will_delay_s = 0;
    std::vector<std::string> topic_aliases;       // index = alias; "" when unset
    std::vector<std::uint16_t> awaiting_pubrel;  // sorted
  };

  ConnectRefusal refusal_connack(codec::ReasonCode reason) const;
  std::uint16_t topic_alias_maximum() const;
  bool too_many_levels(std::string_view topic) const;
  Extras& extras();
  // Within the listener's maximum when `capped`; 0xFFFFFFFF and above: never.
  void set_session_expiry(std::chrono::seconds expiry, bool capped = true);

  const ListenerSettings& settings_;
  const ConnectionId connection_;
  // The whole CONNECT is kept only through the handshake; a connected client
  // costs the few fields below.
  std::unique_ptr<codec::Connect> connect_;
  std::unique_ptr<Extras> extras_;
  std::uint32_t keep_alive_timeout_ms_ = 0;
  std::uint32_t session_expiry_s_ = 0;  // 0xFFFFFFFF: never
  std::uint32_t client_max_packet_size_ = codec::no_packet_size_limit;
  std::uint16_t client_receive_maximum_ = 65535;
  std::optional<std::uint16_t> server_keep_alive_;
  Phase phase_ = Phase::awaiting_connect;
  codec::Version version_ = codec::Version::v3_1_1;
  codec::ReasonCode refusal_ = codec::ReasonCode::success;
  bool clean_start_ : 1 = true;
  bool client_id_assigned_ : 1 = false;
  bool session_expiry_was_zero_ : 1 = true;
  bool will_removed_ : 1 = false;
};

// A client identifier for a client that sent none: unique in this process
// for the connection `connection`.
std::string assign_client_id(ConnectionId connection);

}  // namespace mqtt::engine
