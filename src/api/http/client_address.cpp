#include "api/http/client_address.hpp"

#include <algorithm>
#include <optional>

namespace zarnic::api::http {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<Address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  const Address address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return canonical(address);
}

}  // namespace

Address canonical(const Address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::expected<TrustedProxies, std::string> TrustedProxies::parse(std::string_view text) {
  TrustedProxies out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    const auto address = parse_address(entry);
    if (!address) return std::unexpected("not an IP address: \"" + std::string(entry) + "\"");
    if (!out.contains(*address)) out.proxies_.push_back(*address);
  }
  return out;
}

bool TrustedProxies::contains(const Address& address) const {
  return std::ranges::find(proxies_, canonical(address)) != proxies_.end();
}

Address client_address(const Address& peer, const std::vector<std::string_view>& forwarded_for,
                       const TrustedProxies& trusted) {
  const Address self = canonical(peer);
  if (!trusted.contains(self)) return self;
  std::optional<Address> leftmost;
  for (auto field = forwarded_for.rbegin(); field != forwarded_for.rend(); ++field) {
    std::string_view rest = *field;
    while (!rest.empty()) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view entry = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
      if (entry.empty()) continue;
      const auto address = parse_address(entry);
      if (!address) return self;
      if (!trusted.contains(*address)) return *address;
      leftmost = address;
    }
  }
  return leftmost.value_or(self);
}

}  // namespace zarnic::api::http
