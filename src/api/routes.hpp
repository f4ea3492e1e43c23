#pragma once
// The route table of the HTTP API.

#include <memory>

#include "api/http/router.hpp"
#include "state.hpp"

namespace zarnic::api {

// Builds the complete route table; every handler gets its own copy of `state`.
std::shared_ptr<const http::Router> router(AppState state);

}  // namespace zarnic::api
