#pragma once
// The two exchanges a device has with the HTTP API: registering its key and
// logging in by challenge and signature.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "http_client.hpp"
#include "signing_key.hpp"

namespace zarnic::bench {

// A registered device and the key it signs with.
struct Device {
  SigningKey key;
  std::string user_id;
  std::string device_id;
};

// Why an exchange did not succeed. connection_lost tells a transport failure
// (the connection is gone) from a wrong or unexpected answer.
struct Failure {
  std::string message;
  bool connection_lost = false;
};

// POST /register with the key's public half; the device on a 200 answer
// carrying both ids, otherwise the failure with the status and body.
boost::asio::awaitable<std::expected<Device, Failure>> register_device(HttpClient& client, SigningKey key);

// GET /auth/challenge, signs the 32 nonce bytes, POST /auth/verify; succeeds
// on a 200 answer carrying a non-empty token.
boost::asio::awaitable<std::expected<void, Failure>> log_in(HttpClient& client, const Device& device);

}  // namespace zarnic::bench
