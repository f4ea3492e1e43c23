#pragma once
// Who sent a request: the peer of the connection, or, when the peer is a
// reverse proxy we trust, the client that proxy names in X-Forwarded-For.

#include <boost/asio/ip/address.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zarnic::api::http {

using Address = boost::asio::ip::address;

// The IPv4 form of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); any other
// address unchanged. A dual-stack listener sees IPv4 peers in mapped form,
// and one client must not have two names.
Address canonical(const Address& address);

// A set of proxy addresses whose X-Forwarded-For is believed.
class TrustedProxies {
 public:
  // Parses a comma-separated list of IP addresses (spaces around entries and
  // empty entries are ignored); the error names the first entry that is not
  // an IP address.
  static std::expected<TrustedProxies, std::string> parse(std::string_view text);

  // Whether `address` (in either IPv4 form) is one of the proxies.
  bool contains(const Address& address) const;
  bool empty() const { return proxies_.empty(); }

 private:
  std::vector<Address> proxies_;
};

// The client address of a request from `peer` carrying the X-Forwarded-For
// header fields `forwarded_for` (in the order received; several fields are
// one comma-separated list). An untrusted peer is the client, whatever it
// sends. For a trusted peer the list is read from the right, skipping
// trusted proxies; the first other entry is the client, or the left-most
// entry when all are trusted. Entries left of the client are never looked
// at, so what the client itself wrote there cannot change the answer. An
// absent or empty list, or an entry that has to be read and is not a bare IP
// address, gives the peer. Always in canonical form.
Address client_address(const Address& peer, const std::vector<std::string_view>& forwarded_for,
                       const TrustedProxies& trusted);

}  // namespace zarnic::api::http
