#include "mqtt/net/listener.hpp"

#include <fmt/format.h>

#include "mqtt/net/watchdogs.hpp"

namespace mqtt {

namespace {

std::string os_error(const boost::system::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

boost::asio::ip::tcp::endpoint BoundListener::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor.local_endpoint(ec);
}

std::expected<BoundListener, std::string> bind_listener(boost::asio::any_io_executor executor,
                                                        ListenerSettings settings) {
  if (settings.proxy_protocol) return std::unexpected(std::string("the PROXY protocol is not supported"));
  if (settings.limit_subscription) return std::unexpected(std::string("subscription limits are not supported"));
  if (settings.delayed_publish) return std::unexpected(std::string("delayed publish is not supported"));
  boost::asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(settings.endpoint.protocol(), ec);
  if (ec) return std::unexpected(os_error(ec));
  if (settings.reuse_address) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (ec) return std::unexpected(os_error(ec));
  }
  acceptor.bind(settings.endpoint, ec);
  if (ec) return std::unexpected(os_error(ec));
  acceptor.listen(settings.backlog, ec);
  if (ec) return std::unexpected(os_error(ec));
  return BoundListener{std::move(settings), std::move(acceptor)};
}

namespace net {

ListenerState::ListenerState(ListenerSettings s, std::shared_ptr<Context> c)
    : settings(std::move(s)),
      context(std::move(c)),
      watchdogs(std::make_shared<Watchdogs>(context->executor())),
      addresses(AddressCounts::Limits{settings.max_connections_per_address, settings.max_handshaking_per_address}) {}

}  // namespace net
}  // namespace mqtt
