#pragma once
// Literal socket addresses for the listeners: "0.0.0.0:8080" or "[::]:8080".
// Host names are never resolved.

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zarnic {

// Parses an IPv4 address and port, or a bracketed IPv6 address (optionally
// with a %scope) and port; nullopt for anything else.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// The canonical text form: "127.0.0.1:80", "[::1]:80".
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace zarnic
