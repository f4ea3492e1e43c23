#pragma once
// The operator's endpoints, authenticated by the static key in `x-admin-key`:
// POST /admin/registration-tokens, POST /admin/users/:user_id/suspend and
// POST /admin/users/:user_id/unsuspend.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "error.hpp"
#include "state.hpp"

namespace zarnic::api::admin {

struct CreateTokenRequest {
  std::uint64_t expires_in = 3600;
  std::int64_t max_uses = 1;
};

struct SuspendRequest {
  std::optional<std::string> reason;
};

// Compares the first `x-admin-key` header (visible ASCII and tabs only,
// else taken as empty) with admin.api_key. The comparison takes the same
// time however many leading bytes match. Unauthorized when they differ.
Result<void> check_admin_key(const AppState& state, const http::Request& request);

boost::asio::awaitable<http::Response> handle_create_registration_token(AppState state, http::Request& request);
boost::asio::awaitable<http::Response> handle_suspend(AppState state, http::Request& request);
boost::asio::awaitable<http::Response> handle_unsuspend(AppState state, http::Request& request);

}  // namespace zarnic::api::admin
