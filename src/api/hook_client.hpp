#pragma once
// The outgoing JSON POST of the registration hook, over http or https with
// verified certificates. It runs on the caller's executor and never holds a
// database worker while it waits.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>

namespace zarnic::api {

struct HookTimeouts {
  // To resolve the host and open the connection (and, for https, the handshake).
  std::chrono::milliseconds connect{10'000};
  // For the whole exchange, connecting included.
  std::chrono::milliseconds total{30'000};
};

// POSTs `json_body` to `url` with content-type application/json and returns
// the whole response body, whatever the status. The error describes why no
// response was had: bad URL, resolution, connection, TLS, time-out.
boost::asio::awaitable<std::expected<std::string, std::string>> post_json(std::string url, std::string json_body,
                                                                         HookTimeouts timeouts = {});

}  // namespace zarnic::api
