/*
 * Picks the connection type that matches the listener's transport and builds it around the
 * accepted socket, which moves into it.
 */
#include "mqtt/net/make_connection.hpp"

#include "mqtt/net/tls_context.hpp"
#include "mqtt/net/tls_stream.hpp"
#include "mqtt/net/websocket_transport.hpp"

namespace mqtt::net {

std::shared_ptr<Connection> make_connection(const std::shared_ptr<ListenerState>& listener, Socket socket,
                                            const boost::asio::ip::tcp::endpoint& remote) {
  using Kind = ListenerSettings::Transport;
  switch (listener->settings.transport) {
    case Kind::tcp:
      break;
    case Kind::tls:
      // The certificates are fetched for each connection, so a reload can reach new connections
      // without binding the listener again.
      return std::make_shared<ConnectionOver<TlsTransport>>(listener, remote, std::move(socket),
                                                            listener->tls->current());
    case Kind::websocket:
      return std::make_shared<ConnectionOver<WebSocketTransport<Socket>>>(listener, remote, listener->settings,
                                                                          std::move(socket));
    case Kind::websocket_tls:
      return std::make_shared<ConnectionOver<WebSocketTransport<TlsStream>>>(
          listener, remote, listener->settings, std::move(socket), listener->tls->current());
  }
  // Plain tcp breaks out to here. The last argument is true when tcp_nodelay is off, the case
  // where accept_loop() leaves the socket's no_delay option unset.
  return std::make_shared<ConnectionOver<TcpTransport>>(listener, remote, std::move(socket),
                                                        !listener->settings.tcp_nodelay);
}

}  // namespace mqtt::net
