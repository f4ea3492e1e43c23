#include "api/operations.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <string>

#include "db/probe.hpp"
#include "metrics/exposition.hpp"
#include "metrics/render.hpp"
#include "mqtt/engine.hpp"

#ifndef ZARNIC_VERSION
#define ZARNIC_VERSION "unknown"
#endif

namespace zarnic::api::operations {

namespace {

using boost::beast::http::verb;

metrics::BrokerFigures broker_figures(mqtt::Context& broker) {
  metrics::BrokerFigures out;
  out.stats = broker.stats().snapshot();
  const mqtt::Registry::SessionCounts sessions = broker.registry().session_counts();
  out.sessions_online = sessions.online;
  out.sessions_offline = sessions.offline;
  out.subscriptions = broker.registry().router().subscription_count();
  out.retained_messages = broker.registry().retained().size();
  return out;
}

// A plain-text answer without a trailing line feed: "ok", "ready", or why not.
http::Response plain(unsigned status, std::string body) { return http::text_response(status, std::move(body)); }

// A reason on one line, whatever the error text holds.
std::string one_line(std::string text) {
  std::ranges::replace(text, '\n', ' ');
  std::ranges::replace(text, '\r', ' ');
  return text;
}

boost::asio::awaitable<http::Response> serve_metrics(AppState state) {
  const std::string page = metrics::render(ZARNIC_VERSION, broker_figures(*state.broker), metrics::app(),
                                           metrics::read_process());
  http::Response response = http::text_response(200, page);
  response.headers.set(boost::beast::http::field::content_type, metrics::content_type);
  co_return response;
}

boost::asio::awaitable<http::Response> serve_readiness(AppState state, std::size_t mqtt_listeners) {
  const std::size_t running = state.broker->stats().snapshot().connections.size();
  if (running < mqtt_listeners) {
    co_return plain(503, fmt::format("MQTT listeners: {} of {} running", running, mqtt_listeners));
  }
  const Result<void> probed = co_await db::probe(state.db);
  if (!probed) co_return plain(503, one_line(display(probed.error())));  // "database error: ..."
  co_return plain(200, "ready");
}

}  // namespace

std::shared_ptr<const http::Router> router(AppState state, std::size_t mqtt_listeners) {
  auto table = std::make_shared<http::Router>();
  table->add(verb::get, "/metrics", [state](http::Request&) { return serve_metrics(state); });
  table->add(verb::get, "/healthz", [](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return plain(200, "ok");
  });
  table->add(verb::get, "/readyz", [state, mqtt_listeners](http::Request&) {
    return serve_readiness(state, mqtt_listeners);
  });
  return table;
}

}  // namespace zarnic::api::operations
