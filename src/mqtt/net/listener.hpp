#pragma once
// A listening TCP socket with the settings its connections are served under.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <expected>
#include <string>

#include "mqtt/engine/settings.hpp"

namespace mqtt {

struct BoundListener {
  ListenerSettings settings;
  boost::asio::ip::tcp::acceptor acceptor;

  // The address actually bound (the real port when 0 was asked for).
  boost::asio::ip::tcp::endpoint local_endpoint() const;
};

// Opens a TCP socket, binds it to settings.endpoint and listens with the
// backlog. The error is the operating system's text and number, e.g.
// "Address already in use (os error 98)", or names a setting this engine
// does not offer.
std::expected<BoundListener, std::string> bind_listener(boost::asio::any_io_executor executor,
                                                        ListenerSettings settings);

namespace net {

// What the connections of one listener share: its settings and its counters.
struct ListenerState {
  explicit ListenerState(ListenerSettings s) : settings(std::move(s)) {}

  const ListenerSettings settings;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> handshaking{0};
};

}  // namespace net
}  // namespace mqtt
