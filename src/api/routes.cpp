#include "api/routes.hpp"

#include "api/login.hpp"
#include "api/registration.hpp"

namespace zarnic::api {

namespace {

using boost::beast::http::verb;

// Binds a handler taking (AppState, Request&) to a copy of the state.
template <class Fn>
http::Handler with_state(const AppState& state, Fn fn) {
  return [state, fn](http::Request& request) { return fn(state, request); };
}

}  // namespace

std::shared_ptr<const http::Router> router(AppState state) {
  auto table = std::make_shared<http::Router>();
  table->add(verb::post, "/register", with_state(state, registration::handle_register));
  table->add(verb::get, "/auth/challenge", with_state(state, login::handle_challenge));
  table->add(verb::post, "/auth/verify", with_state(state, login::handle_verify));
  return table;
}

}  // namespace zarnic::api
