#pragma once
// A listening TCP socket with the settings its connections are served under.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mqtt/engine/context.hpp"
#include "mqtt/engine/settings.hpp"
#include "mqtt/net/address_counts.hpp"
#include "mqtt/net/log_throttle.hpp"

namespace mqtt {

namespace net {
class TlsCertificates;
}

struct BoundListener {
  ListenerSettings settings;
  boost::asio::ip::tcp::acceptor acceptor;
  // TLS listeners: the certificate pair, loaded as the listener was bound.
  std::shared_ptr<net::TlsCertificates> tls;

  // The address actually bound (the real port when 0 was asked for).
  boost::asio::ip::tcp::endpoint local_endpoint() const;
};

// "tcp", "tls", "ws" or "wss".
std::string_view transport_name(ListenerSettings::Transport transport);

// Opens a TCP socket, binds it to settings.endpoint and listens with the
// backlog; a TLS listener first loads its certificate pair. The error is the
// operating system's text and number, e.g. "Address already in use (os error
// 98)", names the certificate file at fault, or names a setting this engine
// does not offer.
std::expected<BoundListener, std::string> bind_listener(boost::asio::any_io_executor executor,
                                                        ListenerSettings settings);

namespace net {

class Watchdogs;

// What the connections of one listener share: the engine, the listener's
// settings, its counters (in all and per remote address) and the timer of
// their time-outs (on the engine's executor).
struct ListenerState {
  ListenerState(ListenerSettings s, std::shared_ptr<Context> c, std::shared_ptr<TlsCertificates> t = nullptr);

  const ListenerSettings settings;
  const std::shared_ptr<Context> context;
  const std::shared_ptr<TlsCertificates> tls;  // TLS listeners
  const std::shared_ptr<Watchdogs> watchdogs;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> handshaking{0};
  AddressCounts addresses;
  // Connections closed on arrival for a cap, and failed accepts, since the
  // listener started; and their log lines, a few per flood.
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> accept_failures{0};
  LogThrottle refusal_log;
  LogThrottle accept_failure_log;
};

}  // namespace net
}  // namespace mqtt
