/*
 * Turns a listener's settings into a listening socket, and later into the state its connections
 * share. bind_listener() turns down unsupported settings and loads TLS certificates before it
 * touches the network, so those errors leave no socket behind. Each failure comes back as text,
 * and an acceptor already opened closes as it goes out of scope. BoundListener carries the
 * results, whose parts then fill a ListenerState.
 */
#include "mqtt/net/listener.hpp"

#include <fmt/format.h>

#include "mqtt/net/tls_context.hpp"
#include "mqtt/net/watchdogs.hpp"

namespace mqtt {

namespace {

std::string os_error(const boost::system::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

std::string_view transport_name(ListenerSettings::Transport transport) {
  switch (transport) {
    case ListenerSettings::Transport::tcp:
      return "tcp";
    case ListenerSettings::Transport::tls:
      return "tls";
    case ListenerSettings::Transport::websocket:
      return "ws";
    case ListenerSettings::Transport::websocket_tls:
      return "wss";
  }
  // Reached only by a value outside the enumeration.
  return "tcp";
}

boost::asio::ip::tcp::endpoint BoundListener::local_endpoint() const {
  boost::system::error_code ec;
  // On failure the error is dropped and a default endpoint, with port 0, is returned instead of an
  // exception.
  return acceptor.local_endpoint(ec);
}

std::expected<BoundListener, std::string> bind_listener(boost::asio::any_io_executor executor,
                                                        ListenerSettings settings) {
  if (settings.proxy_protocol) return std::unexpected(std::string("the PROXY protocol is not supported"));
  if (settings.limit_subscription) return std::unexpected(std::string("subscription limits are not supported"));
  if (settings.delayed_publish) return std::unexpected(std::string("delayed publish is not supported"));
  // Stays null for tcp and ws listeners, which is how the sweeper knows to skip them.
  std::shared_ptr<net::TlsCertificates> tls;
  if (settings.transport == ListenerSettings::Transport::tls ||
      settings.transport == ListenerSettings::Transport::websocket_tls) {
    if (settings.tls_cert_file.empty()) return std::unexpected(std::string("a TLS listener needs a certificate file"));
    if (settings.tls_key_file.empty()) return std::unexpected(std::string("a TLS listener needs a key file"));
    auto loaded = net::TlsCertificates::load(
        net::TlsFiles{settings.tls_cert_file, settings.tls_key_file, settings.tls_client_ca_file});
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    tls = std::move(*loaded);
  }
  boost::asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(settings.endpoint.protocol(), ec);
  if (ec) return std::unexpected(os_error(ec));
  // Has to precede bind(), which is where the option counts: it lets a restarted broker take a
  // port with old connections still in TIME_WAIT.
  if (settings.reuse_address) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (ec) return std::unexpected(os_error(ec));
  }
  acceptor.bind(settings.endpoint, ec);
  if (ec) return std::unexpected(os_error(ec));
  acceptor.listen(settings.backlog, ec);
  if (ec) return std::unexpected(os_error(ec));
  return BoundListener{std::move(settings), std::move(acceptor), std::move(tls)};
}

namespace net {

// Members initialise in declaration order, so `watchdogs` and `addresses` read the members
// `context` and `settings`, already filled, and not the moved-from parameters. The context must
// not be null.
ListenerState::ListenerState(ListenerSettings s, std::shared_ptr<Context> c, std::shared_ptr<TlsCertificates> t)
    : settings(std::move(s)),
      context(std::move(c)),
      tls(std::move(t)),
      watchdogs(std::make_shared<Watchdogs>(context->executor())),
      addresses(AddressCounts::Limits{settings.max_connections_per_address, settings.max_handshaking_per_address}) {}

}  // namespace net
}  // namespace mqtt
