#pragma once
// POST /register: a device presents its Ed25519 public key and becomes a new
// user with one device, under the configured registration mode.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "error.hpp"
#include "state.hpp"

namespace zarnic::api::registration {

struct RegisterRequest {
  std::string pubkey;
  std::optional<std::string> registration_token;
};

struct RegisterResponse {
  std::string user_id;
  std::string device_id;
};

// The stored form of a registration token: HMAC-SHA256 of the token text as
// received, keyed by `key` (registration.token_hash_key).
std::array<std::uint8_t, 32> token_hash(std::string_view key, std::string_view token);

// Asks the hook at `url` whether `pubkey` may register: Forbidden unless the
// answer is a JSON object whose "allowed" is true; Internal when the hook
// cannot be asked or does not answer with JSON. The status is not looked at.
boost::asio::awaitable<Result<void>> validate_via_hook(std::string url, std::string pubkey);

// The registration itself, after the body was read: the gate of the
// configured mode, the key checks, then the new user and device.
boost::asio::awaitable<Result<RegisterResponse>> register_device(AppState state, RegisterRequest request);

// The handler of POST /register.
boost::asio::awaitable<http::Response> handle_register(AppState state, http::Request& request);

}  // namespace zarnic::api::registration
