#pragma once
// The registry: every session by client id, the router of subscriptions and
// the retained messages. The application routes its own messages and kicks
// clients through it; the connections open, resume and release their
// sessions and publish through it.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/core/retained_store.hpp"
#include "mqtt/core/topic_filter.hpp"
#include "mqtt/core/topic_tree.hpp"
#include "mqtt/engine/hooks.hpp"
#include "mqtt/engine/message.hpp"
#include "mqtt/engine/session.hpp"
#include "mqtt/engine/settings.hpp"
#include "mqtt/engine/stats.hpp"
#include "mqtt/engine/types.hpp"
#include "mqtt/engine/warnings.hpp"

namespace mqtt {

namespace engine {
class SessionIndex;
}  // namespace engine

class Registry {
 public:
  // `memory` bounds what all sessions and the retained store hold (a total
  // of 0 for the queues: no limit); `warn` receives the lines the engine
  // reports when a bound is met (see ContextSettings::warn).
  Registry(std::uint64_t node_id, HookRegistry& hooks, MemorySettings memory = {},
           std::function<void(std::string_view)> warn = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Delivers a message of the server's own to every matching subscription,
  // at the lower of its QoS and the subscription's; it does not pass the
  // publish hook. The error lists the subscribers it could not reach (full
  // queue) or, for an invalid topic, names none. Thread-safe.
  boost::asio::awaitable<std::expected<void, std::vector<FailedDelivery>>> route(Origin origin,
                                                                                  Message message);

  // Closes the connection of `identity`'s session (a 5.0 client hears
  // DISCONNECT 0x98 first when the kick is administrative), waits until it
  // has ended, then applies the flags to the session. Thread-safe.
  boost::asio::awaitable<KickResult> kick(Identity identity, KickFlags flags);

  // -- Used by the engine's connections -------------------------------------

  using Retained = core::RetainedStore<engine::MessagePtr>;

  core::TopicTree& router() { return router_; }
  Retained& retained() { return retained_; }
  std::uint64_t node_id() const { return node_id_; }

  enum class Published {
    delivered,
    not_retained,  // RETAIN, but the retained store is at its bound: delivered only
    refused,       // likewise, with `strict_retain`: nothing done
  };
  // Hands `message` to every session subscribed to its topic, except no-local
  // subscriptions of `publisher` (0: none), only to `target_client`'s when
  // one is named. Failed deliveries (a queue at its bound) are appended to
  // `failed` when given. Stores or clears the retained message first when
  // the message has RETAIN [MQTT-3.3.1-5] [MQTT-3.3.1-6]; when the store is
  // at its bound, the message is delivered without being retained, or not
  // at all when `strict_retain`. Thread-safe.
  Published publish(const engine::MessagePtr& message, core::SessionId publisher,
                    std::vector<FailedDelivery>* failed = nullptr, std::string_view target_client = {},
                    bool strict_retain = false);

  struct Opened {
    std::shared_ptr<engine::Session> session;
    bool present = false;  // an existing session was resumed
    // The will of a session discarded by Clean Start or found expired, due now.
    std::optional<engine::PendingWill> discarded_will;
  };
  // Opens the session of `client_id` for `owner` and attaches it: resumes an
  // existing one unless `clean_start` [MQTT-3.1.2-4] [MQTT-3.1.2-5]. Fails
  // with the connection that holds the session now, which the caller must
  // end first [MQTT-3.1.4-3]. When no other connection holds it, `admit`
  // (if set) is asked under the lock first; its false gives an Opened
  // without a session and changes nothing. Thread-safe.
  std::expected<Opened, std::shared_ptr<engine::SessionOwner>> open(
      const std::string& client_id, const std::shared_ptr<engine::SessionOwner>& owner, bool clean_start,
      std::chrono::seconds expiry, engine::SessionLimits limits, engine::OutboundLimits outbound,
      const std::function<bool()>& admit = {});

  // Detaches `connection` from `session` at the end of the connection. A
  // session with no expiry ends now, one with an expiry waits for a later
  // connection. The will is published now, or later when it has a delay and
  // the session outlives the connection [MQTT-3.1.3-9]; true when it is
  // held back for later.
  boost::asio::awaitable<bool> release(std::shared_ptr<engine::Session> session, ConnectionId connection,
                                       std::vector<std::uint16_t> inbound_qos2,
                                       std::optional<engine::PendingWill> will);

  // Publishes a will as its client would: through the publish hook
  // (is_will) unless the client was a superuser.
  boost::asio::awaitable<void> publish_will(engine::PendingWill will);

  // Ends offline sessions whose expiry has passed and publishes the wills
  // that are due; every expiry_sweep_interval, also drops the expired
  // messages queued for offline sessions. Called periodically.
  boost::asio::awaitable<void> sweep(engine::Clock::time_point now);

  // The session of `client_id`, if any.
  std::shared_ptr<engine::Session> find(const std::string& client_id) const;

  // Bytes queued by all sessions together, as counted against their bound.
  std::size_t queued_bytes() const { return queue_budget_.used(); }

  // Where the engine reports met bounds.
  engine::Warnings& warnings() { return warnings_; }

  // The engine's counters (stats.hpp).
  Stats& stats() { return stats_; }

  struct SessionCounts {
    std::size_t online = 0;   // attached to a connection
    std::size_t offline = 0;  // kept for a later connection
  };
  // The sessions held now. Takes the registry's lock briefly. Thread-safe.
  SessionCounts session_counts() const;

 private:
  // Removes `session` from the tables and drops its state; returns its
  // pending will. Needs mutex_.
  std::optional<engine::PendingWill> end_locked(const std::shared_ptr<engine::Session>& session);

  // Hashes and compares sessions by client id, so that the set of sessions
  // is looked up by a client id without a key of its own.
  struct ByClientId {
    using is_transparent = void;
    std::size_t operator()(std::string_view client_id) const noexcept { return core::detail::StringHash{}(client_id); }
    std::size_t operator()(const std::shared_ptr<engine::Session>& s) const noexcept { return (*this)(s->client_id()); }
    static std::string_view key(std::string_view client_id) { return client_id; }
    static std::string_view key(const std::shared_ptr<engine::Session>& s) { return s->client_id(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return key(a) == key(b);
    }
  };

  const std::uint64_t node_id_;
  HookRegistry& hooks_;
  engine::Warnings warnings_;
  Stats stats_;
  // Shared by the sessions: declared before the tables that keep them.
  engine::QueueBudget queue_budget_;
  const engine::Clock::duration queue_sweep_interval_;
  engine::Clock::time_point next_queue_sweep_{};  // guarded by mutex_
  core::TopicTree router_;
  Retained retained_;
  std::atomic<core::SessionId> next_session_id_{1};

  mutable std::mutex mutex_;  // guards the tables and session attachment
  // Every session, by client id: what keeps one alive while no connection
  // holds it. Flat tables: a slot per session, no node of its own (a server
  // keeps one per client).
  boost::unordered_flat_set<std::shared_ptr<engine::Session>, ByClientId, ByClientId> by_client_;
  // Sessions kept without a connection, the only ones sweep() looks at; all
  // are in by_client_.
  boost::unordered_flat_set<engine::Session*> offline_;
  // Points at sessions in by_client_: declared after it, to go first.
  std::unique_ptr<engine::SessionIndex> index_;
};

}  // namespace mqtt
