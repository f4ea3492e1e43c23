#pragma once
// The broker's access control: who may connect, and which topic filters and
// topics a connected device may subscribe to and publish on.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>

#include "mqtt/engine.hpp"
#include "state.hpp"

namespace zarnic::broker {

class ZarnicAuthHandler : public mqtt::HookHandler {
 public:
  explicit ZarnicAuthHandler(AppState state) : state_(std::move(state)) {}

  // Dispatches on the event; events it does not judge pass through unchanged.
  boost::asio::awaitable<mqtt::HookReturn> hook(const mqtt::HookParameter& param,
                                                const mqtt::HookResult& accumulated) override;

  // Accepts a connect whose password is a valid token for this very device of
  // an existing, unsuspended user, issued no earlier than the user's
  // tokens_valid_from. Returns what admits it when its session is attached:
  // false if the user's access was revoked since the check, else the claims
  // are cached for this connection. nullopt refuses. One database read; no
  // log line.
  boost::asio::awaitable<std::optional<std::function<bool()>>> authenticate(const mqtt::AuthenticateParam& param);

  // True when the filter (for a shared subscription, its part after
  // "$share/<group>/") is one of the connection's cached sub_topics, compared
  // as plain text. Logs the refusal at DEBUG.
  bool check_subscribe_acl(const mqtt::SubscribeParam& param) const;

  // True when the topic is one of the connection's cached pub_topics.
  bool check_publish_acl(const mqtt::PublishParam& param) const;

  // True when the will's topic was among its connection's pub_topics and the
  // user is still neither suspended nor revoked since the token was issued
  // (one database read). A will held for its delay is judged by what its
  // connection left at its end; each is judged once.
  boost::asio::awaitable<bool> check_will(const mqtt::PublishParam& param);

  // Forgets the connection's claims, unless a newer connection with the same
  // client identifier has replaced them already; keeps what a will held back
  // for its delay needs when its topic was allowed.
  void forget(const mqtt::DisconnectedParam& param);

 private:
  AppState state_;
};

}  // namespace zarnic::broker
