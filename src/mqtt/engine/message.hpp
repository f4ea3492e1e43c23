#pragma once
// A publication as the engine keeps it between receiving and sending: one
// immutable, shared record however many subscribers, queues and the retained
// store hold it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "mqtt/codec/packets.hpp"

namespace mqtt::engine {

using Clock = std::chrono::steady_clock;

struct StoredMessage {
  // As received, with what belongs to one hop removed: no packet identifier,
  // DUP, Topic Alias or Subscription Identifiers.
  codec::Publish publish;
  // When the Message Expiry Interval runs out [MQTT-3.3.2-5].
  std::optional<Clock::time_point> expires;
  // What holding the message costs, counted against the bounds of queues and
  // of the retained store: topic, payload, the decoded size of the
  // properties, and this record.
  std::size_t size = 0;
};

using MessagePtr = std::shared_ptr<const StoredMessage>;

// Wraps a received PUBLISH (topic already resolved from any alias) for
// routing; the expiry counts from `now`. One allocation.
MessagePtr make_message(codec::Publish&& publish, Clock::time_point now);

// The whole seconds of life left to `message` at `now` (rounded up), nullopt
// when it has no expiry, 0 when it has expired.
std::optional<std::uint32_t> remaining_expiry(const StoredMessage& message, Clock::time_point now);

}  // namespace mqtt::engine
