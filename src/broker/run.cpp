#include "broker/run.hpp"

#include <optional>
#include <string_view>
#include <system_error>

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
  return settings;
}

asio::awaitable<std::expected<void, std::string>> run(AppState state, std::string bind) {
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
  // MQTT connections run on loops of their own, one per core: a loop a
  // thread keeps each thread's events on that thread.
  std::optional<mqtt::Loops> loops;
  try {
    loops.emplace();
  } catch (const std::system_error& e) {
    co_return std::unexpected(std::string("cannot start the connection threads: ") + e.what());
  }
  mqtt::Server server(state.broker, std::move(listeners), *loops);
  co_await server.run();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> run_task(AppState state, std::string bind) {
  const std::expected<void, std::string> ended = co_await run(std::move(state), std::move(bind));
  if (!ended) log::error("zarnic", "broker error: {}", ended.error());
}

}  // namespace zarnic::broker
