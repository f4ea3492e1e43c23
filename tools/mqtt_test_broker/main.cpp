// mqtt_test_broker: the MQTT engine with allow-all hooks on the given
// addresses. A client publication to `$control/kick/<client id>` kicks that
// client administratively instead of being delivered; one to
// `$control/kick-flags/<flags>/<client id>` kicks it with the chosen flags,
// a comma-separated list of `clean_start`, `clear_subscriptions` and
// `administrative` (`none` or nothing for none of them). Once a kick has
// been applied, the broker publishes its result (`kicked`, `offline` or
// `not_present`) to `$control/kicked/<client id>` at QoS 1.
//
//   mqtt_test_broker --bind HOST:PORT [--bind HOST:PORT ...] [--cpu-monitor] [--tcp-nodelay] [--loops N]
//                   [--idle-spin-us MICROSECONDS]
//                    [--send-timeout SECONDS] [--max-queue MESSAGES] [--retry-interval SECONDS]
//                    [--handshake-timeout SECONDS] [--idle-timeout SECONDS] [--message-expiry SECONDS]
//                    [--max-connections-per-address N] [--max-handshaking-per-address N]
//                    [--max-queue-bytes BYTES] [--max-queued-bytes-total BYTES] [--max-retained-messages N]
//                    [--max-retained-bytes BYTES] [--expiry-sweep-interval SECONDS]
//                    [--max-subscriptions PER_SESSION] [--max-subscription-levels PER_SESSION]
//                    [--tls-bind HOST:PORT] [--ws-bind HOST:PORT] [--wss-bind HOST:PORT]
//                    [--cert PEM --key PEM [--client-ca PEM]] [--tls-check-interval SECONDS]
//
// --loops sets how many event loops serve the connections (by default one per
// CPU the process may use); --idle-spin-us how long a loop that ran out of
// work polls before it sleeps (by default 0: never). --bind listens for MQTT
// over plain TCP, --tls-bind over TLS, --ws-bind and --wss-bind over WebSocket (path /mqtt)
// on TCP and on TLS; the TLS ones use --cert and --key, and with --client-ca
// require a client certificate.
// HOST is an IPv4 address or a bracketed IPv6 one; port 0 picks a free port.
// The per-address caps take 0 for no cap. Prints "listening on HOST:PORT" per
// listener once bound (followed by " (tls)", " (ws)" or " (wss)" for those);
// the engine's log lines, among them one for each bound
// a client meets, go to standard error as "LEVEL mqtt: message".

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/engine.hpp"

namespace {

namespace asio = boost::asio;

constexpr std::string_view kick_prefix = "$control/kick/";
constexpr std::string_view kick_flags_prefix = "$control/kick-flags/";
constexpr std::string_view kicked_prefix = "$control/kicked/";

std::optional<asio::ip::tcp::endpoint> parse_endpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (ec || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(value));
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Admits everyone, allows every subscription at the requested QoS and every
// publication, so that the hook path is exercised.
class AllowAll final : public mqtt::HookHandler {
 public:
  asio::awaitable<mqtt::HookReturn> hook(const mqtt::HookParameter& param, const mqtt::HookResult&) override {
    if (std::holds_alternative<mqtt::AuthenticateParam>(param)) {
      co_return mqtt::HookReturn{true, mqtt::AuthDecision{}};
    }
    if (const auto* subscribe = std::get_if<mqtt::SubscribeParam>(&param)) {
      co_return mqtt::HookReturn{true, mqtt::SubscribeDecision{subscribe->qos, mqtt::codec::ReasonCode::not_authorized}};
    }
    if (std::holds_alternative<mqtt::PublishParam>(param)) {
      co_return mqtt::HookReturn{true, mqtt::PublishDecision{}};
    }
    co_return mqtt::HookReturn{true, std::monostate{}};
  }
};

// A whole number from 1 to 999,999,999.
std::optional<long> parse_count(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

// A whole number from 0 to 999,999,999.
std::optional<long> parse_limit(std::string_view text) {
  if (text == "0") return 0;
  return parse_count(text);
}

std::string_view level_name(mqtt::LogLevel level) {
  switch (level) {
    case mqtt::LogLevel::error:
      return "ERROR";
    case mqtt::LogLevel::warn:
      return "WARN";
    case mqtt::LogLevel::info:
      return "INFO";
    case mqtt::LogLevel::debug:
      break;
  }
  return "DEBUG";
}

struct KickRequest {
  mqtt::KickFlags flags;
  std::string client_id;
};

// The flags and client id of a kick publication's topic, or nullopt when
// the topic is no kick (or names unknown flags).
std::optional<KickRequest> parse_kick(std::string_view topic) {
  if (topic.starts_with(kick_prefix)) {
    return KickRequest{mqtt::KickFlags{false, false, true}, std::string(topic.substr(kick_prefix.size()))};
  }
  if (!topic.starts_with(kick_flags_prefix)) return std::nullopt;
  std::string_view rest = topic.substr(kick_flags_prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view names = rest.substr(0, slash);
  KickRequest request{mqtt::KickFlags{false, false, false}, std::string(rest.substr(slash + 1))};
  if (names == "none") names = {};
  while (!names.empty()) {
    const auto comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    if (name == "clean_start") {
      request.flags.clean_start = true;
    } else if (name == "clear_subscriptions") {
      request.flags.clear_subscriptions = true;
    } else if (name == "administrative") {
      request.flags.administrative = true;
    } else {
      return std::nullopt;
    }
  }
  return request;
}

std::string_view result_name(mqtt::KickResult result) {
  switch (result) {
    case mqtt::KickResult::kicked:
      return "kicked";
    case mqtt::KickResult::offline:
      return "offline";
    case mqtt::KickResult::not_present:
      break;
  }
  return "not_present";
}

// Kicks the client, then announces the result on $control/kicked/<client id>
// so that a test knows the session has been dealt with.
asio::awaitable<void> kick(std::shared_ptr<mqtt::Context> context, KickRequest request) {
  mqtt::Identity identity{context->node_id(), request.client_id};
  const mqtt::KickResult result = co_await context->registry().kick(std::move(identity), request.flags);
  mqtt::Message notice;
  notice.topic = fmt::format("{}{}", kicked_prefix, request.client_id);
  notice.payload = mqtt::codec::Payload(result_name(result));
  notice.qos = mqtt::codec::QoS::at_least_once;
  mqtt::Origin origin;  // named: g++ 12 mis-copies such temporaries into the coroutine frame
  co_await context->registry().route(std::move(origin), std::move(notice));
}

// Turns a publication to a kick topic into a kick of that client; the
// publication itself goes nowhere.
class KickOnControl final : public mqtt::HookHandler {
 public:
  explicit KickOnControl(std::weak_ptr<mqtt::Context> context) : context_(std::move(context)) {}

  asio::awaitable<mqtt::HookReturn> hook(const mqtt::HookParameter& param,
                                         const mqtt::HookResult& accumulated) override {
    const auto* publish = std::get_if<mqtt::PublishParam>(&param);
    if (publish == nullptr || publish->is_will) co_return mqtt::HookReturn{true, accumulated};
    std::optional<KickRequest> request = parse_kick(publish->topic);
    if (!request) co_return mqtt::HookReturn{true, accumulated};
    if (auto context = context_.lock()) {
      // Not awaited: the kicked client may be the publisher itself, whose
      // connection waits for this hook.
      asio::co_spawn(context->executor(), kick(context, std::move(*request)), asio::detached);
    }
    co_return mqtt::HookReturn{false, mqtt::PublishDecision{false, mqtt::codec::ReasonCode::not_authorized}};
  }

 private:
  std::weak_ptr<mqtt::Context> context_;
};

asio::awaitable<void> serve(std::shared_ptr<mqtt::Context> context, std::shared_ptr<mqtt::Server> server) {
  mqtt::HookRegistry& hooks = context->hooks();
  auto allow = std::make_shared<AllowAll>();
  auto kicker = std::make_shared<KickOnControl>(context);
  co_await hooks.add(mqtt::HookType::client_authenticate, 10, allow);
  co_await hooks.add(mqtt::HookType::client_subscribe_authorize, 10, allow);
  co_await hooks.add(mqtt::HookType::message_publish_authorize, 20, kicker);
  co_await hooks.add(mqtt::HookType::message_publish_authorize, 10, allow);
  hooks.start();
  co_await server->run();
}

int usage(std::FILE* out, int status) {
  std::fputs(
      "usage: mqtt_test_broker --bind HOST:PORT [--bind HOST:PORT ...] [--cpu-monitor] [--tcp-nodelay] [--loops N]\n"
      "                        [--idle-spin-us MICROSECONDS]\n"
      "                        [--send-timeout SECONDS] [--max-queue MESSAGES] [--retry-interval SECONDS]\n"
      "                        [--handshake-timeout SECONDS] [--idle-timeout SECONDS] [--message-expiry SECONDS]\n"
      "                        [--max-connections-per-address N] [--max-handshaking-per-address N]\n"
      "                        [--max-queue-bytes BYTES] [--max-queued-bytes-total BYTES] [--max-retained-messages N]\n"
      "                        [--max-retained-bytes BYTES] [--expiry-sweep-interval SECONDS]\n"
      "                        [--max-subscriptions PER_SESSION] [--max-subscription-levels PER_SESSION]\n"
      "                        [--tls-bind HOST:PORT] [--ws-bind HOST:PORT] [--wss-bind HOST:PORT]\n"
      "                        [--cert PEM --key PEM [--client-ca PEM]] [--tls-check-interval SECONDS]\n",
      out);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using Transport = mqtt::ListenerSettings::Transport;
  std::vector<std::pair<asio::ip::tcp::endpoint, Transport>> endpoints;
  bool cpu_monitor = false;
  bool tcp_nodelay = false;
  std::size_t loop_count = mqtt::usable_cpus();
  std::chrono::microseconds idle_spin{0};
  mqtt::ListenerSettings defaults;
  mqtt::ContextSettings context_settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return usage(stdout, 0);
    if (arg == "--cpu-monitor") {
      cpu_monitor = true;
    } else if (arg == "--tcp-nodelay") {
      tcp_nodelay = true;
    } else if ((arg == "--send-timeout" || arg == "--retry-interval" || arg == "--max-queue" ||
                arg == "--handshake-timeout" || arg == "--idle-timeout" || arg == "--message-expiry" ||
                arg == "--loops" || arg == "--max-queue-bytes" || arg == "--max-queued-bytes-total" ||
                arg == "--max-retained-messages" || arg == "--max-retained-bytes" ||
                arg == "--expiry-sweep-interval" || arg == "--max-subscriptions" ||
                arg == "--max-subscription-levels" || arg == "--tls-check-interval") &&
               i + 1 < argc) {
      const auto value = parse_count(argv[++i]);
      if (!value) {
        std::fprintf(stderr, "mqtt_test_broker: %s wants a positive whole number, not %s\n", arg.data(), argv[i]);
        return 2;
      }
      if (arg == "--send-timeout") {
        defaults.send_timeout = std::chrono::seconds(*value);
      } else if (arg == "--retry-interval") {
        defaults.message_retry_interval = std::chrono::seconds(*value);
      } else if (arg == "--handshake-timeout") {
        defaults.handshake_timeout = std::chrono::seconds(*value);
      } else if (arg == "--idle-timeout") {
        defaults.idle_timeout = std::chrono::seconds(*value);
      } else if (arg == "--message-expiry") {
        defaults.message_expiry = std::chrono::seconds(*value);
      } else if (arg == "--max-subscriptions") {
        defaults.max_subscriptions = static_cast<std::size_t>(*value);
      } else if (arg == "--max-subscription-levels") {
        defaults.max_subscription_levels = static_cast<std::size_t>(*value);
      } else if (arg == "--tls-check-interval") {
        defaults.tls_check_interval = std::chrono::seconds(*value);
      } else if (arg == "--loops") {
        loop_count = static_cast<std::size_t>(*value);
      } else if (arg == "--max-queue-bytes") {
        defaults.max_queue_bytes = static_cast<std::size_t>(*value);
      } else if (arg == "--max-queued-bytes-total") {
        context_settings.memory.max_queued_bytes_total = static_cast<std::size_t>(*value);
      } else if (arg == "--max-retained-messages") {
        context_settings.memory.max_retained_messages = static_cast<std::size_t>(*value);
      } else if (arg == "--max-retained-bytes") {
        context_settings.memory.max_retained_bytes = static_cast<std::size_t>(*value);
      } else if (arg == "--expiry-sweep-interval") {
        context_settings.memory.expiry_sweep_interval = std::chrono::seconds(*value);
      } else {
        defaults.max_queue_len = static_cast<std::size_t>(*value);
      }
    } else if (arg == "--idle-spin-us" && i + 1 < argc) {
      const auto value = parse_limit(argv[++i]);
      if (!value) {
        std::fprintf(stderr, "mqtt_test_broker: %s wants a whole number, not %s\n", arg.data(), argv[i]);
        return 2;
      }
      idle_spin = std::chrono::microseconds(*value);
    } else if ((arg == "--max-connections-per-address" || arg == "--max-handshaking-per-address") && i + 1 < argc) {
      const auto value = parse_limit(argv[++i]);
      if (!value) {
        std::fprintf(stderr, "mqtt_test_broker: %s wants a whole number, not %s\n", arg.data(), argv[i]);
        return 2;
      }
      if (arg == "--max-connections-per-address") {
        defaults.max_connections_per_address = static_cast<std::size_t>(*value);
      } else {
        defaults.max_handshaking_per_address = static_cast<std::size_t>(*value);
      }
    } else if ((arg == "--cert" || arg == "--key" || arg == "--client-ca") && i + 1 < argc) {
      std::string& file = arg == "--cert" ? defaults.tls_cert_file
                          : arg == "--key" ? defaults.tls_key_file
                                           : defaults.tls_client_ca_file;
      file = argv[++i];
    } else if ((arg == "--bind" || arg == "--tls-bind" || arg == "--ws-bind" || arg == "--wss-bind") && i + 1 < argc) {
      auto endpoint = parse_endpoint(argv[++i]);
      if (!endpoint) {
        std::fprintf(stderr, "mqtt_test_broker: not an address: %s\n", argv[i]);
        return 2;
      }
      const Transport transport = arg == "--tls-bind"  ? Transport::tls
                                  : arg == "--ws-bind" ? Transport::websocket
                                  : arg == "--wss-bind" ? Transport::websocket_tls
                                                        : Transport::tcp;
      endpoints.emplace_back(*endpoint, transport);
    } else {
      return usage(stderr, 2);
    }
  }
  if (endpoints.empty()) return usage(stderr, 2);

  try {
    asio::io_context io;
    // Connections run on loops of their own, one per CPU the process may use
    // unless told.
    mqtt::Loops loops(loop_count, idle_spin);
    auto context = mqtt::Context::build(io.get_executor(), std::move(context_settings));
    context->set_log_sink([](mqtt::LogLevel level, std::string_view message) {
      // One write per line, so that lines from several threads never mix.
      const std::string line = fmt::format("{} mqtt: {}\n", level_name(level), message);
      std::fwrite(line.data(), 1, line.size(), stderr);
    });
    if (cpu_monitor) context->start_cpu_monitor();

    std::vector<mqtt::BoundListener> listeners;
    for (const auto& [endpoint, transport] : endpoints) {
      mqtt::ListenerSettings settings = defaults;
      settings.name = fmt::format("test/{}", mqtt::transport_name(transport));
      settings.endpoint = endpoint;
      settings.transport = transport;
      settings.tcp_nodelay = tcp_nodelay;
      auto bound = mqtt::bind_listener(io.get_executor(), settings);
      if (!bound) {
        std::fprintf(stderr, "mqtt_test_broker: cannot bind %s: %s\n", endpoint_text(endpoint).c_str(),
                     bound.error().c_str());
        return 1;
      }
      listeners.push_back(std::move(*bound));
    }
    for (const auto& listener : listeners) {
      const auto transport = listener.settings.transport;
      std::printf("listening on %s%s\n", endpoint_text(listener.local_endpoint()).c_str(),
                  transport == Transport::tcp ? "" : fmt::format(" ({})", mqtt::transport_name(transport)).c_str());
    }
    std::fflush(stdout);

    auto server = std::make_shared<mqtt::Server>(context, std::move(listeners), loops);
    asio::co_spawn(io, serve(context, server), [&io](std::exception_ptr) { io.stop(); });

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

    io.run();
    loops.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mqtt_test_broker: %s\n", e.what());
    return 1;
  }
  return 0;
}
