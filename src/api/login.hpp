#pragma once
// Challenge–response login: GET /auth/challenge hands out a nonce, POST
// /auth/verify exchanges the device's signature over it for a token.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "error.hpp"
#include "state.hpp"

namespace zarnic::api::login {

struct ChallengeQuery {
  std::string user_id;
};

struct VerifyRequest {
  std::string user_id;
  std::string device_id;
  std::string signature;
};

// How long a challenge stays valid, in seconds (its expiry second included).
inline constexpr std::uint64_t challenge_lifetime_seconds = 60;

// A fresh 32-byte nonce for a known user, replacing the one pending for that
// user and `client` address (other addresses' challenges stay); returns it in
// base64url. NotFound for an unknown user.
boost::asio::awaitable<Result<std::string>> challenge(AppState state, std::string user_id,
                                                      boost::asio::ip::address client);

// Takes out the user's challenge that `client` asked for (used up whatever
// follows), checks expiry, the user, the device and the signature over the
// raw nonce, and issues a token with the user's current topics.
boost::asio::awaitable<Result<std::string>> verify(AppState state, VerifyRequest request,
                                                   boost::asio::ip::address client);

boost::asio::awaitable<http::Response> handle_challenge(AppState state, http::Request& request);
boost::asio::awaitable<http::Response> handle_verify(AppState state, http::Request& request);

}  // namespace zarnic::api::login
