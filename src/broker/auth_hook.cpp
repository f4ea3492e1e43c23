#include "broker/auth_hook.hpp"

#include <algorithm>
#include <limits>

#include "db/store.hpp"
#include "log/log.hpp"
#include "util/utf8.hpp"

namespace zarnic::broker {

namespace asio = boost::asio;

namespace {

bool listed(const std::vector<std::string>& list, std::string_view item) {
  return std::ranges::find(list, item) != list.end();
}

}  // namespace

asio::awaitable<bool> ZarnicAuthHandler::authenticate(const mqtt::AuthenticateParam& param) {
  if (!param.password || !util::is_valid_utf8(*param.password)) co_return false;
  Result<crypto::Claims> claims = state_.jwt->verify(*param.password);
  if (!claims) co_return false;
  // The token must belong to this very device; checked before any database access.
  if (param.connection.client_id != claims->dev) co_return false;

  const Result<db::User> user = co_await db::get_user(state_.db, claims->sub);
  if (!user || user->suspended) co_return false;
  // Equal is accepted: a token issued in the second of the latest kick still connects.
  const bool issued_before_kick =
      claims->iat <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
      static_cast<std::int64_t>(claims->iat) < user->tokens_valid_from;
  if (issued_before_kick) co_return false;

  state_.client_claims->insert(param.connection.client_id,
                               ConnectionClaims{param.connection.id, std::move(*claims)});
  co_return true;
}

bool ZarnicAuthHandler::check_subscribe_acl(const mqtt::SubscribeParam& param) const {
  const std::optional<bool> allowed = state_.client_claims->visit(
      param.connection.client_id,
      [&](const ConnectionClaims& entry) { return listed(entry.claims.sub_topics, param.topic_filter); });
  if (allowed.value_or(false)) return true;
  log::debug("zarnic::broker::auth_hook", "subscribe denied: client={} topic={}", param.connection.client_id,
             param.filter);
  return false;
}

bool ZarnicAuthHandler::check_publish_acl(const mqtt::PublishParam& param) const {
  return state_.client_claims
      ->visit(param.connection.client_id,
              [&](const ConnectionClaims& entry) { return listed(entry.claims.pub_topics, param.topic); })
      .value_or(false);
}

void ZarnicAuthHandler::forget(const mqtt::DisconnectedParam& param) {
  state_.client_claims->remove_if(param.connection.client_id, [&](const ConnectionClaims& entry) {
    return entry.connection == param.connection.id;
  });
}

asio::awaitable<mqtt::HookReturn> ZarnicAuthHandler::hook(const mqtt::HookParameter& param,
                                                          const mqtt::HookResult& accumulated) {
  if (const auto* connect = std::get_if<mqtt::AuthenticateParam>(&param)) {
    const bool admitted = co_await authenticate(*connect);
    mqtt::AuthDecision decision;
    decision.outcome = admitted ? mqtt::AuthDecision::allow : mqtt::AuthDecision::not_authorized;
    decision.superuser = false;
    co_return mqtt::HookReturn{false, decision};
  }
  if (const auto* subscribe = std::get_if<mqtt::SubscribeParam>(&param)) {
    mqtt::SubscribeDecision decision;
    if (check_subscribe_acl(*subscribe)) {
      decision.granted = subscribe->qos;
      co_return mqtt::HookReturn{true, decision};
    }
    decision.refusal = mqtt::codec::ReasonCode::not_authorized;
    co_return mqtt::HookReturn{false, decision};
  }
  if (const auto* publish = std::get_if<mqtt::PublishParam>(&param)) {
    mqtt::PublishDecision decision;
    decision.allowed = check_publish_acl(*publish);
    co_return mqtt::HookReturn{decision.allowed, decision};
  }
  if (const auto* disconnected = std::get_if<mqtt::DisconnectedParam>(&param)) forget(*disconnected);
  co_return mqtt::HookReturn{true, accumulated};
}

}  // namespace zarnic::broker
