// Fuzzes whole MQTT connections: the engine's real connection code (reader,
// protocol state machine, hooks, registry, sessions, router, retained store,
// writer) serving bytes the fuzzer chooses.
//
// The input is split at each "|next|" into the byte streams of up to four
// clients of one engine. Each client is a connection over a socket pair whose
// far end has the client's bytes written into it up front; the far end's
// output is read and thrown away. The connections run on one io_context until
// nothing more happens, so that one client's subscriptions see the others'
// publications, take-overs happen and sessions stay behind; then every client
// hangs up, the connections end (wills, session release), and a sweep far in
// the future expires what is left.
//
// The hooks allow everything, except user names, topics and filters starting
// with "deny", which are refused so that the refusal paths run too. Like the
// application, a client can make the engine act on its own: a publication to
// "kick/<client id>" kicks that client (keeping its session, or with
// "kick!/" discarding it), one to "route/<topic>" has the server route a
// message of its own to <topic>.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/engine.hpp"
#include "mqtt/net/connection.hpp"

namespace {

namespace asio = boost::asio;

constexpr std::string_view client_separator = "|next|";
constexpr std::size_t max_clients = 4;

asio::awaitable<void> kick(std::shared_ptr<mqtt::Context> context, mqtt::Identity identity, mqtt::KickFlags flags) {
  (void)co_await context->registry().kick(std::move(identity), flags);
}

asio::awaitable<void> route(std::shared_ptr<mqtt::Context> context, mqtt::Message message) {
  (void)co_await context->registry().route(mqtt::Origin{}, std::move(message));
}

class AllowMost final : public mqtt::HookHandler {
 public:
  explicit AllowMost(std::weak_ptr<mqtt::Context> context) : context_(std::move(context)) {}

  asio::awaitable<mqtt::HookReturn> hook(const mqtt::HookParameter& param, const mqtt::HookResult&) override {
    if (const auto* auth = std::get_if<mqtt::AuthenticateParam>(&param)) {
      mqtt::AuthDecision decision;
      if (auth->username && auth->username->starts_with("deny")) decision.outcome = mqtt::AuthDecision::not_authorized;
      if (auth->username && auth->username->starts_with("super")) decision.superuser = true;
      co_return mqtt::HookReturn{true, decision};
    }
    if (const auto* subscribe = std::get_if<mqtt::SubscribeParam>(&param)) {
      mqtt::SubscribeDecision decision{subscribe->qos, mqtt::codec::ReasonCode::not_authorized};
      if (subscribe->topic_filter.starts_with("deny")) decision.granted.reset();
      co_return mqtt::HookReturn{true, decision};
    }
    if (const auto* publish = std::get_if<mqtt::PublishParam>(&param)) {
      act_on(publish->topic);
      co_return mqtt::HookReturn{true, mqtt::PublishDecision{!publish->topic.starts_with("deny"),
                                                             mqtt::codec::ReasonCode::not_authorized}};
    }
    co_return mqtt::HookReturn{true, std::monostate{}};
  }

 private:
  // Started apart from the publishing connection, which a kick may end.
  void act_on(std::string_view topic) {
    auto context = context_.lock();
    if (!context) return;
    if (topic.starts_with("kick/") || topic.starts_with("kick!/")) {
      mqtt::KickFlags flags;
      flags.clean_start = topic[4] == '!';
      mqtt::Identity identity{context->node_id(), std::string(topic.substr(topic.find('/') + 1))};
      auto job = kick(context, std::move(identity), flags);
      asio::co_spawn(context->executor(), std::move(job), asio::detached);
    } else if (topic.starts_with("route/")) {
      mqtt::Message message;
      message.topic = std::string(topic.substr(6));
      message.payload = mqtt::codec::Payload(std::string_view("routed"));
      message.qos = mqtt::codec::QoS::at_least_once;
      auto job = route(context, std::move(message));
      asio::co_spawn(context->executor(), std::move(job), asio::detached);
    }
  }

  std::weak_ptr<mqtt::Context> context_;
};

mqtt::ListenerSettings listener_settings() {
  mqtt::ListenerSettings s;
  s.name = "fuzz";
  // Small limits, so that inputs of a few packets reach them.
  s.max_inflight = 4;
  s.max_queue_len = 8;
  s.max_subscriptions = 8;
  s.max_topic_levels = 8;
  s.max_topic_aliases = 4;
  s.receive_maximum = 8;
  s.max_connections_per_address = 3;
  s.max_handshaking_per_address = 2;
  s.max_queue_bytes = 16 * 1024;
  s.max_properties_bytes = 1024;
  s.max_subscription_levels = 32;
  s.max_packet_size = 4096;
  s.max_client_id_len = 64;
  return s;
}

std::vector<std::span<const std::uint8_t>> split_clients(std::span<const std::uint8_t> input) {
  std::vector<std::span<const std::uint8_t>> clients;
  const auto* separator = reinterpret_cast<const std::uint8_t*>(client_separator.data());
  while (clients.size() + 1 < max_clients) {
    auto at = std::search(input.begin(), input.end(), separator, separator + client_separator.size());
    if (at == input.end()) break;
    clients.push_back(input.first(static_cast<std::size_t>(at - input.begin())));
    input = input.subspan(static_cast<std::size_t>(at - input.begin()) + client_separator.size());
  }
  clients.push_back(input);
  return clients;
}

// Reads and discards what the server sends, until it closes.
void drain(const std::shared_ptr<asio::local::stream_protocol::socket>& peer,
           const std::shared_ptr<std::vector<std::uint8_t>>& buffer) {
  peer->async_read_some(asio::buffer(*buffer), [peer, buffer](const boost::system::error_code& ec, std::size_t) {
    if (!ec) drain(peer, buffer);
  });
}

asio::awaitable<void> add_hooks(std::shared_ptr<mqtt::Context> context) {
  auto handler = std::make_shared<AllowMost>(context);
  for (mqtt::HookType type : {mqtt::HookType::client_authenticate, mqtt::HookType::client_subscribe_authorize,
                              mqtt::HookType::message_publish_authorize, mqtt::HookType::client_disconnected}) {
    co_await context->hooks().add(type, 0, handler);
  }
  context->hooks().start();
}

asio::awaitable<void> sweep(std::shared_ptr<mqtt::Context> context) {
  co_await context->registry().sweep(mqtt::engine::Clock::now() + std::chrono::hours(24 * 365));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Everything a client sends must fit in its socket's buffer up front.
  if (size > 64 * 1024) return 0;

  asio::io_context io;
  mqtt::ContextSettings settings;
  // Small enough for a few packets to meet them; the queue budget set apart
  // from the machine's memory.
  settings.memory.max_queued_bytes_total = 32 * 1024;
  settings.memory.max_retained_messages = 4;
  settings.memory.max_retained_bytes = 4 * 1024;
  auto context = mqtt::Context::build(io.get_executor(), settings);
  asio::co_spawn(io, add_hooks(context), asio::detached);
  io.run();
  io.restart();
  auto listener = std::make_shared<mqtt::net::ListenerState>(listener_settings(), context);

  std::vector<std::shared_ptr<asio::local::stream_protocol::socket>> peers;
  for (std::span<const std::uint8_t> bytes : split_clients({data, size})) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) break;
    // The server side is driven as the TCP socket it normally is; only the
    // peer address is unknown.
    mqtt::net::Socket socket(io.get_executor());
    boost::system::error_code ec;
    socket.assign(asio::ip::tcp::v4(), fds[0], ec);
    auto peer = std::make_shared<asio::local::stream_protocol::socket>(io);
    peer->assign(asio::local::stream_protocol(), fds[1], ec);
    if (!bytes.empty() && ::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) break;
    drain(peer, std::make_shared<std::vector<std::uint8_t>>(16 * 1024));
    peers.push_back(peer);

    // Admitted as the accept loop admits: the four clients share one address,
    // whose caps are small enough to be met.
    const asio::ip::tcp::endpoint remote(asio::ip::address_v4::loopback(), 1024);
    if (listener->addresses.enabled() &&
        listener->addresses.admit(mqtt::net::address_key(remote.address())) !=
            mqtt::net::AddressCounts::Admission::admitted) {
      continue;
    }
    listener->connections.fetch_add(1, std::memory_order_relaxed);
    listener->handshaking.fetch_add(1, std::memory_order_relaxed);
    mqtt::net::Connection::start(
        std::make_shared<mqtt::net::ConnectionOver<mqtt::net::TcpTransport>>(listener, remote, std::move(socket)));
  }

  // Everything sent is handled while every client is still connected.
  while (io.poll() > 0) {
  }
  for (const auto& peer : peers) {
    boost::system::error_code ec;
    peer->shutdown(asio::socket_base::shutdown_send, ec);
  }
  io.run();
  io.restart();
  asio::co_spawn(io, sweep(context), asio::detached);
  io.run();
  return 0;
}
