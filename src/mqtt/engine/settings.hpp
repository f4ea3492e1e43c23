#pragma once
// Settings of the engine: per listener, and for the context as a whole.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace mqtt {

// How one listener treats its clients. The defaults are the engine's.
struct ListenerSettings {
  std::string name;
  boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::address_v4::any(), 1883};
  // When true, a client that sends neither user name nor password is admitted
  // without asking the authentication hook; when false, every client is.
  bool allow_anonymous = true;
  int backlog = 512;
  bool tcp_nodelay = false;
  bool reuse_address = false;
  std::size_t max_connections = 1'000'000;
  // Connections from one remote address; 0: no limit. Keeps one source from
  // taking the whole connection table.
  std::size_t max_connections_per_address = 1'000;
  // Connections accepted but not yet answered with a CONNACK.
  std::size_t max_handshaking = 1'000;
  // Of those, from one remote address; 0: no limit. A source that connects
  // and sends nothing cannot hold every handshake slot for its time-out.
  std::size_t max_handshaking_per_address = 100;
  std::uint32_t max_packet_size = 1'048'576;
  std::uint16_t max_keepalive = 65535;
  bool allow_zero_keepalive = true;
  // A connection is closed after keepalive_backoff × 2 × its keep-alive
  // without a packet (0.75 gives the 1.5 of [MQTT-3.1.2-24]).
  double keepalive_backoff = 0.75;
  std::chrono::seconds handshake_timeout{30};
  // A write that has not finished after this long ends the connection.
  std::chrono::seconds send_timeout{10};
  // Before its CONNECT, a connection from which nothing arrives for this long
  // is closed, even when the handshake time-out is longer.
  std::chrono::seconds idle_timeout{90};
  // Outgoing QoS 1 and 2 messages awaiting acknowledgement, per session.
  std::uint16_t max_inflight = 16;
  // Messages waiting to be sent, per session; further ones are dropped.
  std::size_t max_queue_len = 1'000;
  // Bytes of the messages waiting to be sent, per session (topic and
  // payload); a message that would go over is dropped. 0: no limit.
  std::size_t max_queue_bytes = 64 * 1024 * 1024;
  // Messages per second into a queue. Not enforced: the default means no limit.
  std::uint32_t queue_rate_limit = 4'294'967'295;
  std::size_t max_client_id_len = 65535;
  std::uint8_t max_qos = 2;
  std::size_t max_topic_levels = 0;  // 0: no check
  // How long the session of a 3.1.1 client with Clean Session 0 outlives its
  // connection.
  std::chrono::seconds session_expiry{7200};
  // Cap on the Session Expiry Interval a 5.0 client asks for; 0: no cap.
  std::chrono::seconds max_session_expiry{0};
  // 3.1.1: an unacknowledged QoS 1/2 delivery is sent again after this long.
  std::chrono::seconds message_retry_interval{20};
  // A queued message not sent within this long is dropped.
  std::chrono::seconds message_expiry{300};
  // Subscriptions per session, shared ones included; further filters are
  // refused (5.0: 0x97 Quota exceeded, 3.1.1: 0x80). 0: no limit.
  std::size_t max_subscriptions = 0;
  // Levels of all the topic filters of one session together, as subscribed
  // (each level may be a node of the router's tree, so this bounds the memory
  // a session's filters hold); a filter that would go over is refused as
  // above. 0: no limit.
  std::size_t max_subscription_levels = 0;
  bool shared_subscriptions = true;
  // Topic Alias Maximum offered to 5.0 clients; 0 means the engine's 16.
  std::uint16_t max_topic_aliases = 0;
  // Not offered by this engine: bind_listener refuses a listener asking for
  // them, and proxy_timeout has no effect.
  bool limit_subscription = false;
  bool delayed_publish = false;
  bool proxy_protocol = false;
  std::chrono::seconds proxy_timeout{5};
  // Receive Maximum offered to 5.0 clients: QoS 1 and 2 publications a client
  // may have unacknowledged [MQTT-3.3.4-9]. A client with more is
  // disconnected (5.0: 0x93), a 3.1.1 client over the same bound too.
  std::uint16_t receive_maximum = 128;
  // Decoded size of the MQTT 5.0 properties of one packet (names, values and
  // the bookkeeping of each User Property); a packet over it ends the
  // connection (0x95 Packet too large). 0: no limit.
  std::size_t max_properties_bytes = 64 * 1024;

  // How the listener's connections carry MQTT: plain TCP, TLS, WebSocket,
  // or WebSocket over TLS.
  enum class Transport : std::uint8_t { tcp, tls, websocket, websocket_tls };
  Transport transport = Transport::tcp;
  // TLS and WebSocket-over-TLS listeners: PEM files of the certificate chain
  // and its key, and of the CAs whose client certificates are then required
  // in the handshake (empty: none asked for). The files are looked at again
  // every tls_check_interval and loaded again when they changed.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_client_ca_file;
  std::chrono::seconds tls_check_interval{30};
  // WebSocket listeners: the path of the upgrade request, the bound on its
  // head, and how long after the connection it must be complete.
  std::string websocket_path = "/mqtt";
  std::size_t upgrade_header_limit = 8 * 1024;
  std::chrono::seconds upgrade_timeout{10};
};

// The engine's overload protection: the share of all cores that is busy and
// the run queue, sampled from the kernel's CPU counters.
struct CpuMonitorSettings {
  std::chrono::milliseconds sample_interval{1000};
  // Busy share (0..1) at and above which a sample counts as overloaded...
  double busy_threshold = 0.90;
  // ...when also more than this many tasks per core are waiting to run.
  double runnable_per_core = 2.0;
  // Overloaded samples in a row before new connections are refused.
  unsigned busy_samples = 3;
};

// Bounds on what all sessions together may make the engine hold.
struct MemorySettings {
  // Bytes of all queued messages of all sessions; a message that would go
  // over is dropped as a failed delivery. 0: a quarter of the machine's
  // physical memory.
  std::size_t max_queued_bytes_total = 0;
  // Retained messages kept, by count and by bytes (topic and payload); a
  // retained publication over either is not stored. 0: no limit.
  std::size_t max_retained_messages = 100'000;
  std::size_t max_retained_bytes = 256 * 1024 * 1024;
  // How often queued messages of offline sessions are checked for expiry.
  std::chrono::seconds expiry_sweep_interval{10};
};

struct ContextSettings {
  std::uint64_t node_id = 1;
  CpuMonitorSettings cpu;
  MemorySettings memory;
};

}  // namespace mqtt
