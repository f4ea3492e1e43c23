#pragma once
// The broker task: installs the access-control hook and serves MQTT on
// mqtt.bind until the engine stops.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/engine.hpp"
#include "state.hpp"

namespace zarnic::broker {

// The engine context of this process: node id 1, CPU-load monitoring on,
// the memory bounds of `mqtt`.
std::shared_ptr<mqtt::Context> build_context(boost::asio::any_io_executor executor, const config::MqttConfig& mqtt);

// The settings of the "external/tcp" listener: the engine's defaults, the
// name, the address, clients without credentials refused, and the bounds of
// `mqtt`.
mqtt::ListenerSettings listener_settings(const config::MqttConfig& mqtt, boost::asio::ip::tcp::endpoint endpoint);

// A listener beside the plain one, from its optional key of [mqtt].
struct ExtraListener {
  std::string_view key;  // "mqtt.tls_bind", ...
  std::string bind;
  mqtt::ListenerSettings::Transport transport;
  std::string_view what;  // for the log line: "MQTT over TLS", ...
};
std::vector<ExtraListener> extra_listeners(const config::Config& config);

// The settings of an extra listener: those of listener_settings(), named
// "external/tls", "external/ws" or "external/wss", with the certificate pair
// of [tls] and, for WebSocket, the HTTP API's bounds on the upgrade request.
mqtt::ListenerSettings extra_listener_settings(const config::Config& config, const ExtraListener& extra,
                                               boost::asio::ip::tcp::endpoint endpoint);

// Registers ZarnicAuthHandler for authentication, subscription,
// publication and disconnection (priority 10, in that order), starts the
// hooks, then binds "external/tcp" on `bind` (a literal socket address;
// clients without credentials still go to the hook) and the extra listeners
// configured, each logged at INFO once bound, and serves their connections
// on `loops` event loops until every listener stops. The error is the
// address parser's, the operating system's or the engine's text.
boost::asio::awaitable<std::expected<void, std::string>> run(AppState state, std::string bind, std::size_t loops);

// run() as a detached task: logs "broker error: " + the text at ERROR when
// the listener cannot be set up; ends silently when the engine stops.
boost::asio::awaitable<void> run_task(AppState state, std::string bind, std::size_t loops);

}  // namespace zarnic::broker
