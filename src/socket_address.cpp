#include "socket_address.hpp"

#include <charconv>

namespace zarnic {

namespace asio = boost::asio;

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);

  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;

  boost::system::error_code error;
  asio::ip::address address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), error);
  } else {
    address = asio::ip::make_address_v4(std::string(host), error);
  }
  if (error) return std::nullopt;
  return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

}  // namespace zarnic
