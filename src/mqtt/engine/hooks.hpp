#pragma once
// The points where the application shapes the engine: who may connect, what
// a client may subscribe to and publish, and what happens when a connection
// ends. Handlers are coroutines, so a decision may await a database read.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mqtt/codec/packets.hpp"
#include "mqtt/codec/reason_code.hpp"
#include "mqtt/codec/version.hpp"
#include "mqtt/engine/types.hpp"

namespace mqtt {

enum class HookType {
  startup,                     // a server starts running
  client_authenticate,         // a CONNECT was read, before the CONNACK
  client_subscribe_authorize,  // once per topic filter of a SUBSCRIBE
  message_publish_authorize,   // once per PUBLISH from a client, and per will sent
  client_disconnected,         // an admitted client's connection has ended
};

inline constexpr std::size_t hook_type_count = 5;

// The connection an event concerns.
struct ConnectionInfo {
  ConnectionId id = 0;
  std::string client_id;
  std::string remote_address;  // "ip:port", IPv6 in brackets
  codec::Version version = codec::Version::v5;
};

struct StartupParam {};

struct AuthenticateParam {
  ConnectionInfo connection;
  std::optional<std::string> username;
  std::optional<std::string> password;  // raw bytes
};

struct SubscribeParam {
  ConnectionInfo connection;
  std::string filter;  // as sent, `$share/{group}/` included
  std::optional<std::string> share_group;
  std::string topic_filter;  // without `$share/{group}/`
  codec::QoS qos = codec::QoS::at_most_once;  // requested
};

struct PublishParam {
  ConnectionInfo connection;
  std::string topic;
  codec::QoS qos = codec::QoS::at_most_once;
  bool retain = false;
  bool is_will = false;
};

struct DisconnectedParam {
  ConnectionInfo connection;
  // The topic of the connection's will when it is held back for its Will
  // Delay Interval: message_publish_authorize (is_will) is raised for it when
  // it is sent, after this event, unless a new connection resumes the session
  // first. nullopt when no will waits.
  std::optional<std::string> held_will_topic;
};

using HookParameter =
    std::variant<StartupParam, AuthenticateParam, SubscribeParam, PublishParam, DisconnectedParam>;

struct AuthDecision {
  enum Outcome { allow, not_authorized, bad_credentials };
  Outcome outcome = allow;
  // A superuser's subscriptions and publications skip their hooks.
  bool superuser = false;
  // When set, asked once more (once at most) for an allowed connect at the
  // moment its session is attached, under the registry's lock (so it must not
  // block or await): false refuses the connect as not authorized and changes
  // nothing.
  // Lets the application withdraw an admission revoked while the connect
  // waited (for a take-over, say) and learn exactly when a client is admitted.
  std::function<bool()> admit;
};

struct SubscribeDecision {
  std::optional<codec::QoS> granted;  // nullopt refuses the filter
  codec::ReasonCode refusal = codec::ReasonCode::not_authorized;
};

struct PublishDecision {
  bool allowed = true;
  codec::ReasonCode refusal = codec::ReasonCode::not_authorized;
};

// monostate: no handler has decided (the engine's default applies).
using HookResult = std::variant<std::monostate, AuthDecision, SubscribeDecision, PublishDecision>;

struct HookReturn {
  bool proceed = true;  // false: handlers of lower priority are not called
  HookResult result;
};

class HookHandler {
 public:
  virtual ~HookHandler() = default;
  // Judges one event, given what the handlers before it decided; may be
  // called concurrently from many connections.
  virtual boost::asio::awaitable<HookReturn> hook(const HookParameter& param,
                                                  const HookResult& accumulated) = 0;
};

class HookRegistry {
 public:
  // `on_fault` hears of a handler that threw, with what it threw.
  explicit HookRegistry(std::function<void(std::string_view)> on_fault = {}) : on_fault_(std::move(on_fault)) {}
  HookRegistry(const HookRegistry&) = delete;
  HookRegistry& operator=(const HookRegistry&) = delete;

  // Registers `handler` for `type`: higher priority is called first, equal
  // priorities in registration order. Thread-safe.
  boost::asio::awaitable<void> add(HookType type, int priority, std::shared_ptr<HookHandler> handler);

  // Switches the registered handlers on; before this, events see no handler.
  void start();

  // True when started and at least one handler is registered for `type`;
  // lets a caller skip building a parameter nobody reads. Lock-free.
  bool has(HookType type) const;

  // Calls the handlers of `type` in order, each with the result accumulated
  // so far, until one answers proceed = false; returns the last result
  // (monostate when nothing was called). A handler that throws ends the
  // dispatch with a refusal for that type, reported as a fault. Lock-free.
  boost::asio::awaitable<HookResult> dispatch(HookType type, const HookParameter& param) const;

 private:
  struct Entry {
    int priority;
    std::shared_ptr<HookHandler> handler;
  };
  using List = std::vector<Entry>;

  // Lists are immutable once published; replaced ones stay alive (there are
  // as many as registrations), so a dispatch reads one pointer.
  std::array<std::atomic<const List*>, hook_type_count> lists_{};
  std::vector<std::unique_ptr<const List>> all_lists_;
  std::mutex mutex_;  // serialises add()
  std::atomic<bool> started_{false};
  std::function<void(std::string_view)> on_fault_;
};

}  // namespace mqtt
