#pragma once
// A session: what the server keeps for one client id across its connections
// — the deliveries waiting to be sent, those in flight awaiting their
// acknowledgement, the inbound QoS 2 packet ids awaiting PUBREL, and, while
// no connection is attached, a delayed will.
//
// Publishers on any thread enqueue; the attached connection takes what may be
// sent and reports acknowledgements. One mutex guards the state: its holders
// do a few pointer moves, never I/O, so a four-byte one serves (a server
// keeps a session per client).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mqtt/codec/encode.hpp"
#include "mqtt/codec/packets.hpp"
#include "mqtt/core/subscription.hpp"
#include "mqtt/engine/hooks.hpp"
#include "mqtt/engine/message.hpp"
#include "mqtt/engine/ring.hpp"
#include "mqtt/engine/session_owner.hpp"
#include "mqtt/engine/small_mutex.hpp"

namespace mqtt {
class Stats;
}  // namespace mqtt

namespace mqtt::engine {

using core::SessionId;

// The bytes the queues of all sessions hold together, within a limit.
// Thread-safe; lock-free.
class QueueBudget {
 public:
  // 0: no limit.
  explicit QueueBudget(std::size_t limit) : limit_(limit == 0 ? static_cast<std::size_t>(-1) : limit) {}

  // Takes `bytes`; false, taking nothing, when that would pass the limit.
  bool take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  // Gives back bytes taken before.
  void give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> used_{0};
  const std::size_t limit_;
};

// What the session's listener allows it.
struct SessionLimits {
  std::size_t max_queue = 1000;
  Clock::duration queue_expiry = std::chrono::seconds(300);
  // Bytes of the queued messages (see queued_size); 0: no limit. Held to
  // four bytes' worth.
  std::size_t max_queue_bytes = 0;
  // Shared with the other sessions; null: no common limit. Must outlive the
  // session.
  QueueBudget* budget = nullptr;
  // Where messages dropped for expiry or size are counted; null: nowhere.
  // Must outlive the session.
  Stats* stats = nullptr;
};

// How the attached connection takes its deliveries.
struct OutboundLimits {
  codec::Version version = codec::Version::v5;
  std::uint16_t window = 16;  // QoS 1/2 deliveries unacknowledged at once
  std::uint32_t max_packet_size = codec::no_packet_size_limit;  // the client's [MQTT-3.1.2-24]
};

// One packet the connection is to write for its session.
struct Outgoing {
  enum class Kind : std::uint8_t { publish, pubrel };
  Kind kind = Kind::publish;
  std::uint16_t packet_id = 0;
  codec::QoS qos = codec::QoS::at_most_once;
  bool retain = false;
  bool dup = false;
  std::optional<std::uint32_t> expiry;  // remaining Message Expiry Interval
  MessagePtr message;                   // null for PUBREL
  std::vector<std::uint32_t> identifiers;

  // The per-delivery fields for encoding; refers to `identifiers`.
  codec::PublishDelivery delivery() const;
};

// A will waiting for its delay to pass or its session to end.
struct PendingWill {
  codec::Will will;
  ConnectionInfo connection;
  Clock::time_point due;
  bool superuser = false;
};

class Session {
 public:
  Session(SessionId id, std::string client_id, SessionLimits limits);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  SessionId id() const { return id_; }
  const std::string& client_id() const { return client_id_; }

  ~Session();

  enum class Enqueue {
    queued,
    full,     // the queue is at a limit (messages, bytes, or all queues' bytes): dropped and counted
    offline,  // QoS 0 to a session without connection: dropped
  };
  // Adds a delivery of `message` at `qos`, waking the attached connection if
  // it may send it now (as a continuation of the caller's work when
  // `continuation`: see SessionOwner). Thread-safe.
  Enqueue enqueue(const MessagePtr& message, codec::QoS qos, bool retain,
                  std::span<const std::uint32_t> identifiers, Clock::time_point now, bool continuation = false);

  // Attaches a connection and its limits. Deliveries left in flight by an
  // earlier connection are sent again, PUBLISH with DUP or PUBREL
  // [MQTT-4.4.0-1]. A pending will is dropped [MQTT-3.1.3-9]. Thread-safe.
  void attach(const std::shared_ptr<SessionOwner>& owner, OutboundLimits limits);

  // Detaches `connection` if it is the one attached; true if it was.
  bool detach(ConnectionId connection);

  // The attached connection, if any.
  std::shared_ptr<SessionOwner> owner() const;

  // Appends to `out` (at most `max_items`) what may be sent now: deliveries
  // to send again first, then queued ones while the in-flight window has
  // room, each QoS 1/2 one given a free packet identifier. Expired messages
  // and those larger than the client accepts are dropped [MQTT-3.3.2-5]
  // [MQTT-3.1.2-25]. Returns how many were appended. Thread-safe.
  std::size_t take(std::vector<Outgoing>& out, std::size_t max_items, Clock::time_point now);

  // PUBACK: ends a QoS 1 delivery; false when no such delivery is in flight.
  bool on_puback(std::uint16_t packet_id);

  enum class Pubrec { send_pubrel, unknown, ended };
  // PUBREC: a QoS 2 delivery moves on to PUBREL, or ends on a failure code.
  Pubrec on_pubrec(std::uint16_t packet_id, codec::ReasonCode code);

  // PUBCOMP: ends a QoS 2 delivery; false when none awaited it.
  bool on_pubcomp(std::uint16_t packet_id);

  struct Retry {
    std::size_t marked = 0;  // deliveries marked to be sent again
    // When the next unmarked delivery falls due; max() when none waits.
    Clock::time_point next_due = Clock::time_point::max();
  };
  // Marks deliveries unacknowledged for `interval` to be sent again (3.1.1
  // retransmission) and says when the next one falls due.
  Retry retry_stale(Clock::time_point now, Clock::duration interval);

  // Drops everything queued and in flight.
  void clear();

  // Drops queued messages that have expired at `now` (their Message Expiry
  // Interval, or the listener's queue expiry); returns how many. Thread-safe.
  std::size_t expire(Clock::time_point now);

  std::size_t queued() const;
  // Bytes of the queued messages, as counted against the limits.
  std::size_t queued_bytes() const;
  std::size_t in_flight() const;
  std::uint64_t dropped() const;  // deliveries refused because a queue limit was reached

  // Inbound QoS 2 packet identifiers awaiting PUBREL, held while no
  // connection is attached.
  void store_inbound_qos2(std::vector<std::uint16_t> ids);
  std::vector<std::uint16_t> take_inbound_qos2();

  // Session Expiry Interval; 0: the session ends with its connection.
  void set_expiry(std::chrono::seconds expiry);
  std::chrono::seconds expiry() const;

  // When the session lost its connection (meaningful while offline).
  Clock::time_point offline_since() const;

  void set_pending_will(PendingWill will);
  // Removes and returns the pending will when it is due at `now` (or always,
  // when `now` is nullopt: the session is ending).
  std::optional<PendingWill> take_pending_will(std::optional<Clock::time_point> now);

 private:
  struct Queued {
    MessagePtr message;
    codec::QoS qos = codec::QoS::at_most_once;
    bool retain = false;
    std::vector<std::uint32_t> identifiers;
    Clock::time_point queued_at;
  };

  // What a queued delivery counts against the byte limits: its message and
  // its own record.
  static std::size_t queued_size(const Queued& q) {
    return q.message->size + sizeof(Queued) + q.identifiers.size() * sizeof(std::uint32_t);
  }

  struct InFlight {
    MessagePtr message;
    codec::QoS qos = codec::QoS::at_least_once;
    bool retain = false;
    std::vector<std::uint32_t> identifiers;
    std::uint16_t packet_id = 0;
    bool released = false;  // QoS 2: PUBREC received, PUBREL sent
    bool resend = false;
    Clock::time_point sent_at;
  };

  // What a session holds only while something waits in it: most sessions
  // sit idle most of the time, so this is allocated on first use and freed
  // once nothing is queued, in flight, stored or pending again.
  struct Backlog {
    Ring<Queued> queue;
    std::vector<InFlight> in_flight;
    std::vector<std::uint16_t> inbound_qos2;
    std::unique_ptr<PendingWill> pending_will;  // rare and large: kept off the backlog's own size
    Clock::time_point made;  // when allocated
    std::size_t queued_bytes = 0;  // queued_size() of everything in queue

    bool empty() const {
      return queue.empty() && in_flight.empty() && inbound_qos2.empty() && !pending_will;
    }
  };

  // Removes the front of the queue and gives back its bytes, `size` (its
  // queued_size, taken before its fields were moved out).
  void pop_queued_locked(std::size_t size);
  // Gives back the bytes of the whole queue and empties it.
  void clear_queue_locked();
  bool sendable_locked() const;
  std::uint16_t next_packet_id_locked();
  InFlight* find_locked(std::uint16_t packet_id);
  void erase_locked(std::uint16_t packet_id);
  Backlog& backlog_locked();
  // Hands the backlog to `spare` (freed by the caller once unlocked) when
  // nothing is left in it.
  void trim_locked(std::unique_ptr<Backlog>& spare);
  // As trim_locked(), on the delivery path: a backlog is kept for its first
  // `backlog_hold`, since freeing and making one per message would cost a
  // busy session two allocations a delivery (measured: a few per cent of the
  // server's CPU in a fan-out). Held longer, it goes once empty.
  void trim_idle_locked(std::unique_ptr<Backlog>& spare);
  static constexpr Clock::duration backlog_hold = std::chrono::seconds(1);

  // Laid out for size: a server keeps one session per client.
  const SessionId id_;
  const std::string client_id_;
  mutable SmallMutex mutex_;
  bool attached_ = false;
  bool notify_pending_ = false;
  std::uint16_t last_packet_id_ = 0;
  OutboundLimits outbound_;
  const std::uint32_t max_queue_;
  const std::uint32_t max_queue_bytes_;  // 0: no limit
  std::uint32_t expiry_s_ = 0;  // Session Expiry Interval, a four-byte field on the wire
  const Clock::duration queue_expiry_;
  QueueBudget* const budget_;
  Stats* const stats_;
  std::weak_ptr<SessionOwner> owner_;
  ConnectionId owner_id_ = 0;
  std::uint64_t dropped_ = 0;
  Clock::time_point offline_since_{};
  std::unique_ptr<Backlog> backlog_;  // null while empty
};

}  // namespace mqtt::engine
