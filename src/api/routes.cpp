#include "api/routes.hpp"

#include "api/admin.hpp"
#include "api/exchange.hpp"
#include "api/login.hpp"
#include "api/registration.hpp"
#include "api/relationships.hpp"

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
  table->add(verb::post, "/exchange", with_state(state, exchange::handle_initiate));
  table->add(verb::get, "/exchange/:exchange_id", with_state(state, exchange::handle_get));
  table->add(verb::post, "/exchange/:exchange_id/respond", with_state(state, exchange::handle_respond));
  table->add(verb::post, "/relationships", with_state(state, relationships::handle_create));
  table->add(verb::get, "/relationships", with_state(state, relationships::handle_list));
  table->add(verb::delete_, "/relationships/:id", with_state(state, relationships::handle_revoke));
  table->add(verb::post, "/admin/registration-tokens", with_state(state, admin::handle_create_registration_token));
  table->add(verb::post, "/admin/users/:user_id/suspend", with_state(state, admin::handle_suspend));
  table->add(verb::post, "/admin/users/:user_id/unsuspend", with_state(state, admin::handle_unsuspend));
  return table;
}

}  // namespace zarnic::api
