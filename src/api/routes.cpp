#include "api/routes.hpp"

#include "api/admin.hpp"
#include "api/exchange.hpp"
#include "api/http/rate_limit.hpp"
#include "api/http/throttled_warning.hpp"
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

// A rate limiter and the warning its refusals share.
struct Limits {
  explicit Limits(const http::RateSettings& rate) : limiter(rate) {}
  http::RateLimiter limiter;
  http::ThrottledWarning refused{"zarnic::http"};
};

// Answers 429 with Retry-After, before anything of the request is looked
// at, when the client's address is over its rate; otherwise runs `handler`.
// Without limits it is `handler` itself.
http::Handler rate_limited(std::shared_ptr<Limits> limits, http::Handler handler) {
  if (!limits) return handler;
  return [limits = std::move(limits), handler = std::move(handler)](
             http::Request& request) -> boost::asio::awaitable<http::Response> {
    const auto wait = limits->limiter.take(request.client_address());
    if (wait == http::RateClock::duration::zero()) co_return co_await handler(request);
    limits->refused.report("HTTP requests from {} over the rate limit (http.rate_limit_per_second)",
                           request.client_address().to_string());
    http::Response refusal = http::error_response(Error::too_many_requests());
    refusal.headers.set(boost::beast::http::field::retry_after, std::to_string(http::retry_after_seconds(wait)));
    co_return refusal;
  };
}

// The limits shared by the endpoints a stranger can call, or none when they
// are off.
std::shared_ptr<Limits> unauthenticated_limits(const config::HttpConfig& config) {
  if (!config.rate_limit_enabled) return nullptr;
  const http::RateSettings rate{
      .per_second = static_cast<double>(std::max<std::uint64_t>(config.rate_limit_per_second, 1)),
      .burst = static_cast<double>(std::max<std::uint64_t>(config.rate_limit_burst, 1))};
  return std::make_shared<Limits>(rate);
}

}  // namespace

std::shared_ptr<const http::Router> router(AppState state) {
  auto table = std::make_shared<http::Router>();
  // One bucket per address for all three: a login is a challenge and a
  // verify, and a stranger must not get three times the rate by spreading
  // requests over the routes.
  auto limits = unauthenticated_limits(state.config->http);
  table->add(verb::post, "/register", rate_limited(limits, with_state(state, registration::handle_register)));
  table->add(verb::get, "/auth/challenge", rate_limited(limits, with_state(state, login::handle_challenge)));
  table->add(verb::post, "/auth/verify", rate_limited(limits, with_state(state, login::handle_verify)));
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
