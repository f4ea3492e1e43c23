#pragma once
// The bearer-token input of user endpoints.

#include <string>

#include "api/http/request.hpp"
#include "error.hpp"
#include "state.hpp"

namespace zarnic::api {

struct AuthUser {
  std::string user_id;
};

// Authenticates the caller from the first `authorization` header: visible
// ASCII and tabs only, exactly "Bearer " then the token, verified with the
// state's keys. Any failure is Unauthorized. Reads no stored state and never
// the body, so it runs before a handler's other inputs.
Result<AuthUser> auth_user(const http::Request& request, const AppState& state);

}  // namespace zarnic::api
