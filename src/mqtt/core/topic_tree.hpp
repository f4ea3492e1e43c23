#pragma once
// The router: every session's subscriptions in one tree of filter levels,
// answering "who receives a message published to this topic".
//
// Concurrency: one lock over the whole tree (ReadMostlyMutex, see
// read_mostly_mutex.hpp). match() and the other readers share it, touching only a
// per-thread counter, so publishers on every core route in parallel;
// subscribe and unsubscribe take it exclusively, briefly, and go ahead of new
// matches. Matching is far more frequent than subscribing, and a single lock
// keeps a publication's view of the subscriptions whole (sharding by first
// level would not: "#" and "+/..." span every shard).
//
// Filters and topic names are taken as valid (see topic_filter.hpp); the
// codec checks them. Nothing here recurses per level (matching, insertion,
// pruning, teardown), so names and filters of any depth are safe for the
// stack.
//
// A session's own filters are found by hashing and a shared group by its
// name at its filter's node, so no operation walks another session's
// subscriptions or a filter's other groups; what changes nothing (a repeat,
// a refusal, removing what is not held) is answered under the shared lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/core/subscription.hpp"

namespace mqtt::core {

namespace detail::router {
struct Matcher;
}  // namespace detail::router

// One copy of a publication to send: to `session`, at `qos` (the publication's
// own QoS still caps it), keeping RETAIN when `retain_as_published`.
struct Delivery {
  SessionId session;
  std::uint32_t identifiers_begin;  // into Deliveries::identifiers()
  std::uint32_t identifiers_count;
  std::uint8_t qos;
  bool retain_as_published;
  bool shared;  // chosen as the one member of a shared subscription group
};

// The deliveries of one publication. Owned by the caller and reused across
// matches, so that routing allocates nothing once its buffers have grown.
class Deliveries {
 public:
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Delivery& operator[](std::size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // The subscription identifiers to put on the delivery's PUBLISH [MQTT-3.3.4-3..5].
  std::span<const std::uint32_t> identifiers(const Delivery& d) const {
    return std::span(identifiers_).subspan(d.identifiers_begin, d.identifiers_count);
  }

  // Empties the list, keeping its capacity.
  void clear() {
    items_.clear();
    identifiers_.clear();
  }

 private:
  friend struct detail::router::Matcher;

  std::vector<Delivery> items_;
  std::vector<std::uint32_t> identifiers_;
};

// Whether a SUBSCRIBE entry created a subscription or replaced the session's
// existing one to the same filter (retain handling 1 sends retained messages
// only for a new one), or was refused as one more than the session may hold.
enum class SubscribeResult { created, replaced, over_limit };

// What one session may hold in the tree; 0: no limit. Every level of a
// filter may be a node of its own, so levels bound the memory as the count
// of filters alone cannot: a single filter may have tens of thousands.
struct SessionLimits {
  std::size_t filters = 0;
  std::size_t levels = 0;  // of all its filters together, as subscribed (`$share/{group}/` counts two)
};

class TopicTree {
 public:
  TopicTree();
  ~TopicTree();
  TopicTree(const TopicTree&) = delete;
  TopicTree& operator=(const TopicTree&) = delete;

  // Subscribes `session` to `filter` (plain, or `$share/{group}/{filter}`),
  // replacing the options and identifier of its existing subscription to the
  // same filter [MQTT-3.8.4-3]. `identifier` is 1..268435455 when present.
  // A new filter that would take the session over `limits` is refused
  // (over_limit, nothing changes); a replacement never is. Thread-safe.
  SubscribeResult subscribe(SessionId session, std::string_view filter, SubscriptionOptions options,
                            std::optional<std::uint32_t> identifier = std::nullopt, SessionLimits limits = {});

  // Removes the session's subscription to `filter` (compared exactly as it
  // was subscribed); false when there was none. Thread-safe.
  bool unsubscribe(SessionId session, std::string_view filter);

  // As unsubscribe() for each of `filters` in order; element i of the result
  // says whether filters[i] was removed. Filters the session does not hold
  // cost only lookups under the shared lock; the exclusive one is taken for
  // those it holds, a bounded batch at a time. Thread-safe.
  std::vector<bool> unsubscribe(SessionId session, std::span<const std::string_view> filters);

  // Removes all subscriptions of `session`, in time proportional to their
  // number, releasing the exclusive lock between bounded batches.
  // Thread-safe.
  void unsubscribe_all(SessionId session);

  // The subscriptions `session` holds, in no particular order. Thread-safe.
  std::vector<Subscription> subscriptions_of(SessionId session) const;

  // Replaces `out` with the deliveries of a message published to `topic` by
  // `publisher`: one per session over its plain subscriptions (highest QoS,
  // every identifier, RETAIN kept when any asks; no_local ones skipped for
  // the publisher), plus one per matching shared group, to its members in
  // turn. Allocates nothing once `out` and this thread's scratch have grown.
  // Thread-safe; runs in parallel with other matches.
  void match(std::string_view topic, SessionId publisher, Deliveries& out) const;

  // The number of subscriptions held, over all sessions. Thread-safe.
  std::size_t subscription_count() const;

  // The number of filter levels stored; nodes no subscription needs are
  // freed, so this returns to 0 when every subscription is gone. Thread-safe.
  std::size_t node_count() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mqtt::core
