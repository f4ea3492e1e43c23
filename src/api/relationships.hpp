#pragma once
// GET /relationships, POST /relationships, DELETE /relationships/:id: the
// relationships a user owns, whose topic lists become the user's MQTT rights.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "state.hpp"

namespace zarnic::api::relationships {

struct CreateRequest {
  std::string peer_id;
  std::vector<std::string> publish_topics;
  std::vector<std::string> subscribe_topics;
};

// A subscribe entry whose first level is a wildcard (also behind a
// "$share/<group>/" prefix) would, through the broker's literal list check,
// let the owner subscribe to every other user's notification topic.
bool starts_with_wildcard(std::string_view filter);

boost::asio::awaitable<http::Response> handle_list(AppState state, http::Request& request);
boost::asio::awaitable<http::Response> handle_create(AppState state, http::Request& request);
boost::asio::awaitable<http::Response> handle_revoke(AppState state, http::Request& request);

}  // namespace zarnic::api::relationships
