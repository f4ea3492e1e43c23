#include "broker/auth_hook.hpp"

#include <limits>
#include <memory>

#include "db/store.hpp"
#include "log/log.hpp"
#include "util/utf8.hpp"

namespace zarnic::broker {

namespace asio = boost::asio;

namespace {

// Equal is accepted: a token issued in the second of the latest kick still connects.
bool issued_before(std::uint64_t iat, std::int64_t tokens_valid_from) {
  return iat <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
         static_cast<std::int64_t>(iat) < tokens_valid_from;
}

}  // namespace

asio::awaitable<std::optional<std::function<bool()>>> ZarnicAuthHandler::authenticate(
    const mqtt::AuthenticateParam& param) {
  if (!param.password || !util::is_valid_utf8(*param.password)) co_return std::nullopt;
  Result<crypto::Claims> claims = state_.jwt->verify(*param.password);
  if (!claims) co_return std::nullopt;
  // The token must belong to this very device; checked before any database access.
  if (param.connection.client_id != claims->dev) co_return std::nullopt;

  // Read before the user: a kick commits its update before it counts, so a
  // revocation the read below misses moves this count.
  const std::uint64_t revocations = state_.revocations->get(claims->sub).value_or(0);
  const Result<db::User> user = co_await db::get_user(state_.db, claims->sub);
  if (!user || user->suspended || issued_before(claims->iat, user->tokens_valid_from)) co_return std::nullopt;

  // The claims enter the cache only when the session is attached: a connect
  // that is never admitted leaves nothing behind, and one that waited for a
  // take-over while its user was kicked is refused then.
  auto entry = std::make_shared<ConnectionClaims>(ConnectionClaims::of(param.connection.id, std::move(*claims)));
  std::function<bool()> admit = [claims_map = state_.client_claims, revoked = state_.revocations, entry,
                                 client_id = param.connection.client_id, revocations] {
    if (revoked->get(entry->claims.sub).value_or(0) != revocations) return false;
    claims_map->insert(client_id, std::move(*entry));
    return true;
  };
  co_return admit;
}

bool ZarnicAuthHandler::check_subscribe_acl(const mqtt::SubscribeParam& param) const {
  const std::optional<bool> allowed =
      state_.client_claims->visit(param.connection.client_id, [&](const ConnectionClaims& entry) {
        return entry.connection == param.connection.id && entry.sub_topics.contains(param.topic_filter);
      });
  if (allowed.value_or(false)) return true;
  log::debug("zarnic::broker::auth_hook", "subscribe denied: client={} topic={}", param.connection.client_id,
             param.filter);
  return false;
}

bool ZarnicAuthHandler::check_publish_acl(const mqtt::PublishParam& param) const {
  return state_.client_claims
      ->visit(param.connection.client_id,
              [&](const ConnectionClaims& entry) {
                return entry.connection == param.connection.id && entry.pub_topics.contains(param.topic);
              })
      .value_or(false);
}

asio::awaitable<bool> ZarnicAuthHandler::check_will(const mqtt::PublishParam& param) {
  const std::string& client_id = param.connection.client_id;
  std::optional<WillGrant> grant;
  state_.held_wills->remove_if(client_id, [&](const WillGrant& held) {
    if (held.connection != param.connection.id) return false;
    grant = held;
    return true;
  });
  if (!grant) {
    // A will sent as its connection ends: the connection's claims are still cached.
    grant = state_.client_claims
                ->visit(client_id,
                        [&](const ConnectionClaims& entry) -> std::optional<WillGrant> {
                          if (entry.connection != param.connection.id || !entry.pub_topics.contains(param.topic)) {
                            return std::nullopt;
                          }
                          return WillGrant{entry.connection, entry.claims.sub, entry.claims.iat};
                        })
                .value_or(std::nullopt);
  }
  if (!grant) co_return false;
  // A kick or suspension since the connect withdraws the will too.
  const Result<db::User> user = co_await db::get_user(state_.db, grant->user_id);
  co_return user && !user->suspended && !issued_before(grant->iat, user->tokens_valid_from);
}

void ZarnicAuthHandler::forget(const mqtt::DisconnectedParam& param) {
  const std::string& client_id = param.connection.client_id;
  std::optional<WillGrant> grant;
  state_.client_claims->remove_if(client_id, [&](const ConnectionClaims& entry) {
    if (entry.connection != param.connection.id) return false;
    if (param.held_will_topic && entry.pub_topics.contains(*param.held_will_topic)) {
      grant = WillGrant{entry.connection, entry.claims.sub, entry.claims.iat};
    }
    return true;
  });
  // At most one will waits per client identifier: this connection's, since
  // any earlier one was sent or dropped when this connection was admitted.
  if (grant) {
    state_.held_wills->insert(client_id, std::move(*grant));
  } else {
    state_.held_wills->remove(client_id);
  }
}

asio::awaitable<mqtt::HookReturn> ZarnicAuthHandler::hook(const mqtt::HookParameter& param,
                                                          const mqtt::HookResult& accumulated) {
  if (const auto* connect = std::get_if<mqtt::AuthenticateParam>(&param)) {
    std::optional<std::function<bool()>> admit = co_await authenticate(*connect);
    mqtt::AuthDecision decision;
    decision.outcome = admit ? mqtt::AuthDecision::allow : mqtt::AuthDecision::not_authorized;
    decision.superuser = false;
    if (admit) decision.admit = std::move(*admit);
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
    if (publish->is_will) {
      decision.allowed = co_await check_will(*publish);
    } else {
      decision.allowed = check_publish_acl(*publish);
    }
    co_return mqtt::HookReturn{decision.allowed, decision};
  }
  if (const auto* disconnected = std::get_if<mqtt::DisconnectedParam>(&param)) forget(*disconnected);
  co_return mqtt::HookReturn{true, accumulated};
}

}  // namespace zarnic::broker
