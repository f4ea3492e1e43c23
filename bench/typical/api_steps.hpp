#pragma once
// The API calls a device makes on the typical path, each checking the
// answer's shape: registration, login, relationships and key exchange.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "api_client.hpp"
#include "signing_key.hpp"

namespace zarnic::typical {

// A registered user with one device: its key, ids and current token. After a
// login the client sends the token as bearer.
struct User {
  bench::SigningKey key;
  std::string user_id;
  std::string device_id;
  std::string token;
};

// What a token grants, read from its claims.
struct Grants {
  std::vector<std::string> pub_topics;
  std::vector<std::string> sub_topics;  // ends with the notification topic
  std::string notify_topic;
};

// POST /register with a fresh Ed25519 key; the user on a 200 answer with
// both ids.
boost::asio::awaitable<std::expected<User, std::string>> register_user(ApiClient& api);

// The body of POST /auth/verify: the user's ids and its signature of the
// challenge's nonce (base64url, 32 bytes once decoded).
std::expected<std::string, std::string> verify_body(const User& user, std::string_view nonce_text);

// GET /auth/challenge, sign the nonce, POST /auth/verify; stores the token
// in the user and in the client.
boost::asio::awaitable<std::expected<void, std::string>> log_in(ApiClient& api, User& user);

// POST /relationships owned by the client's user; the relationship id.
boost::asio::awaitable<std::expected<std::string, std::string>> relate(ApiClient& api, const std::string& peer_id,
                                                                       const std::vector<std::string>& publish,
                                                                       const std::vector<std::string>& subscribe);

// POST /exchange naming the peer with a 32-byte key in base64url; the
// exchange id.
boost::asio::awaitable<std::expected<std::string, std::string>> initiate_exchange(ApiClient& api,
                                                                                  const std::string& peer_id,
                                                                                  const std::string& key);

// GET /exchange/:id; fails unless the answer carries these ids and keys (an
// empty responder key stands for null).
boost::asio::awaitable<std::expected<void, std::string>> expect_exchange(ApiClient& api, const std::string& exchange_id,
                                                                         const std::string& initiator_key,
                                                                         const std::string& responder_key);

// POST /exchange/:id/respond with the responder's key.
boost::asio::awaitable<std::expected<void, std::string>> respond_exchange(ApiClient& api,
                                                                          const std::string& exchange_id,
                                                                          const std::string& key);

// The topic lists of a token's claims; an error when it is not a JWT whose
// claims carry them.
std::expected<Grants, std::string> grants_of(const std::string& token);

// 32 random bytes in base64url, the form of an ephemeral X25519 public key
// on the API (the server stores and relays it without looking inside).
std::string random_key_text();

// The MQTT notice zarnic sends about an exchange, byte for byte.
std::string notice_text(const std::string& exchange_id, std::string_view type);

}  // namespace zarnic::typical
