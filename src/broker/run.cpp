#include "broker/run.hpp"

#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <system_error>

#include "api/http/server.hpp"
#include "broker/auth_hook.hpp"
#include "log/log.hpp"
#include "socket_address.hpp"

namespace zarnic::broker {

namespace asio = boost::asio;

namespace {

log::Level engine_log_level(mqtt::LogLevel level) {
  switch (level) {
    case mqtt::LogLevel::error:
      return log::Level::error;
    case mqtt::LogLevel::warn:
      return log::Level::warn;
    case mqtt::LogLevel::info:
      return log::Level::info;
    case mqtt::LogLevel::debug:
      break;
  }
  return log::Level::debug;
}

}  // namespace

std::shared_ptr<mqtt::Context> build_context(asio::any_io_executor executor, const config::MqttConfig& mqtt) {
  mqtt::ContextSettings settings;
  settings.node_id = 1;
  settings.memory.max_queued_bytes_total = mqtt.max_queued_bytes_total;
  settings.memory.max_retained_messages = mqtt.max_retained_messages;
  settings.memory.max_retained_bytes = mqtt.max_retained_bytes;
  std::shared_ptr<mqtt::Context> context = mqtt::Context::build(std::move(executor), settings);
  context->set_log_sink([](mqtt::LogLevel level, std::string_view message) {
    log::write(engine_log_level(level), "zarnic::mqtt", message);
  });
  return context->start_cpu_monitor();
}

mqtt::ListenerSettings listener_settings(const config::MqttConfig& mqtt, asio::ip::tcp::endpoint endpoint) {
  mqtt::ListenerSettings settings;
  settings.name = "external/tcp";
  settings.endpoint = endpoint;
  settings.allow_anonymous = false;
  settings.max_subscriptions = mqtt.max_subscriptions_per_session;
  settings.max_subscription_levels = mqtt.max_subscription_levels_per_session;
  settings.max_queue_bytes = mqtt.max_queued_bytes_per_session;
  settings.max_properties_bytes = mqtt.max_property_bytes;
  settings.receive_maximum = static_cast<std::uint16_t>(mqtt.receive_maximum);
  settings.max_connections_per_address = mqtt.max_connections_per_address;
  settings.max_handshaking_per_address = mqtt.max_handshaking_per_address;
  settings.tcp_nodelay = mqtt.tcp_nodelay;
  return settings;
}

std::vector<ExtraListener> extra_listeners(const config::Config& config) {
  using Transport = mqtt::ListenerSettings::Transport;
  std::vector<ExtraListener> out;
  if (config.mqtt.tls_bind) out.push_back({"mqtt.tls_bind", *config.mqtt.tls_bind, Transport::tls, "MQTT over TLS"});
  if (config.mqtt.ws_bind) {
    out.push_back({"mqtt.ws_bind", *config.mqtt.ws_bind, Transport::websocket, "MQTT over WebSocket"});
  }
  if (config.mqtt.wss_bind) {
    out.push_back({"mqtt.wss_bind", *config.mqtt.wss_bind, Transport::websocket_tls, "MQTT over secure WebSocket"});
  }
  return out;
}

mqtt::ListenerSettings extra_listener_settings(const config::Config& config, const ExtraListener& extra,
                                               asio::ip::tcp::endpoint endpoint) {
  mqtt::ListenerSettings settings = listener_settings(config.mqtt, endpoint);
  settings.name = fmt::format("external/{}", mqtt::transport_name(extra.transport));
  settings.transport = extra.transport;
  settings.tls_cert_file = config.tls.cert_file.value_or("");
  settings.tls_key_file = config.tls.key_file.value_or("");
  settings.tls_client_ca_file = config.tls.client_ca_file.value_or("");
  settings.tls_check_interval = std::chrono::seconds(config.tls.check_interval_seconds);
  // The upgrade request is held to the API's bounds on a request head.
  const api::http::ServerSettings http;
  settings.upgrade_header_limit = http.header_limit;
  settings.upgrade_timeout = std::chrono::duration_cast<std::chrono::seconds>(http.header_timeout);
  return settings;
}

asio::awaitable<std::expected<void, std::string>> run(AppState state, std::string bind, std::size_t loop_count) {
  mqtt::HookRegistry& hooks = state.broker->hooks();
  const auto handler = std::make_shared<ZarnicAuthHandler>(state);
  for (const mqtt::HookType type :
       {mqtt::HookType::client_authenticate, mqtt::HookType::client_subscribe_authorize,
        mqtt::HookType::message_publish_authorize, mqtt::HookType::client_disconnected}) {
    co_await hooks.add(type, 10, handler);
  }
  hooks.start();

  const auto endpoint = parse_socket_address(bind);
  if (!endpoint) co_return std::unexpected(std::string("invalid socket address syntax"));

  auto listener = mqtt::bind_listener(state.broker->executor(), listener_settings(state.config->mqtt, *endpoint));
  if (!listener) co_return std::unexpected(std::move(listener.error()));

  std::vector<mqtt::BoundListener> listeners;
  listeners.push_back(std::move(*listener));
  for (const ExtraListener& extra : extra_listeners(*state.config)) {
    const auto at = parse_socket_address(extra.bind);
    if (!at) co_return std::unexpected(fmt::format("{}: invalid socket address syntax", extra.key));
    auto bound =
        mqtt::bind_listener(state.broker->executor(), extra_listener_settings(*state.config, extra, *at));
    if (!bound) co_return std::unexpected(fmt::format("{} {}: {}", extra.key, extra.bind, bound.error()));
    log::info("zarnic", "{} listening on {}", extra.what, socket_address_text(bound->local_endpoint()));
    listeners.push_back(std::move(*bound));
  }
  // MQTT connections run on loops of their own: a loop a thread keeps each
  // thread's events on that thread.
  std::optional<mqtt::Loops> loops;
  try {
    loops.emplace(loop_count, std::chrono::microseconds(state.config->mqtt.idle_spin_us));
  } catch (const std::system_error& e) {
    co_return std::unexpected(std::string("cannot start the connection threads: ") + e.what());
  }
  mqtt::Server server(state.broker, std::move(listeners), *loops);
  co_await server.run();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> run_task(AppState state, std::string bind, std::size_t loops) {
  const std::expected<void, std::string> ended = co_await run(std::move(state), std::move(bind), loops);
  if (!ended) log::error("zarnic", "broker error: {}", ended.error());
}

}  // namespace zarnic::broker
