#pragma once
// The server's own actions on the MQTT side: notices published as the
// server itself, and forced disconnects of a user's devices.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "state.hpp"

namespace zarnic::broker {

// The client identifier under which the server publishes.
inline constexpr std::string_view system_client_id = "zarnic-system";

// Publishes `payload` to `topic` at QoS 1, not retained, as "zarnic-system",
// to every matching subscription; `user_id` names the user the notice is for.
// Returns once the message is routed; failed deliveries are logged (WARN)
// with the user id, never the topic (a notification topic is the secret that
// keeps other users off it), and never reported to the caller.
boost::asio::awaitable<void> publish_system(AppState state, std::string user_id, std::string topic,
                                            std::string payload);

// Moves the user's tokens_valid_from to now, refuses the user's connects
// still waiting to be admitted, then disconnects every device of the user
// (clean start off, clear subscriptions off, administrative), one after the
// other. Failures are logged (WARN), never reported to the caller.
boost::asio::awaitable<void> kick_user(AppState state, std::string user_id);

}  // namespace zarnic::broker
