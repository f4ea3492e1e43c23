#pragma once
// POST /exchange, GET /exchange/:exchange_id, POST /exchange/:exchange_id/respond:
// two users swap X25519 ephemeral public keys through the server and are
// told over MQTT when there is something to collect.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "state.hpp"

namespace zarnic::api::exchange {

struct InitiateRequest {
  std::string peer_id;
  std::string ephemeral_pubkey;
};

struct RespondRequest {
  std::string ephemeral_pubkey;
};

// The MQTT notice: {"exchange_id":"…","type":"…"}, compact, members in this order.
std::string notice(std::string_view exchange_id, std::string_view type);

boost::asio::awaitable<http::Response> handle_initiate(AppState state, http::Request& request);
boost::asio::awaitable<http::Response> handle_get(AppState state, http::Request& request);
boost::asio::awaitable<http::Response> handle_respond(AppState state, http::Request& request);

}  // namespace zarnic::api::exchange
