#include "api/auth_user.hpp"

#include <algorithm>

namespace zarnic::api {

Result<AuthUser> auth_user(const http::Request& request, const AppState& state) {
  constexpr std::string_view scheme = "Bearer ";
  const std::optional<std::string_view> header = http::first_header(request, "authorization");
  if (!header) return std::unexpected(Error::unauthorized());
  const bool visible = std::ranges::all_of(*header, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
  if (!visible || !header->starts_with(scheme)) return std::unexpected(Error::unauthorized());

  auto claims = state.jwt->verify(header->substr(scheme.size()));
  if (!claims) return std::unexpected(Error::unauthorized());
  return AuthUser{std::move(claims->sub)};
}

}  // namespace zarnic::api
