#pragma once
// A connection for an accepted socket, over the transport its listener
// speaks.

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "mqtt/net/connection.hpp"
#include "mqtt/net/listener.hpp"
#include "mqtt/net/transport.hpp"

namespace mqtt::net {

// Throws what constructing it throws (out of memory, a TLS session that
// cannot be made); the socket is then closed.
std::shared_ptr<Connection> make_connection(const std::shared_ptr<ListenerState>& listener, Socket socket,
                                            const boost::asio::ip::tcp::endpoint& remote);

}  // namespace mqtt::net
