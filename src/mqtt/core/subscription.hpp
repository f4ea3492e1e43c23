#pragma once
// What a session subscribes with: the identity the router knows it by and the
// per-filter options of SUBSCRIBE.

#include <cstdint>
#include <optional>
#include <string>

namespace mqtt::core {

// A session as the router knows it; chosen by the session registry.
using SessionId = std::uint64_t;

// The options byte of one SUBSCRIBE entry.
struct SubscriptionOptions {
  std::uint8_t qos = 0;              // granted maximum QoS, 0..2
  bool no_local = false;             // do not deliver the session's own publications
  bool retain_as_published = false;  // keep the RETAIN flag on forwarded messages
  std::uint8_t retain_handling = 0;  // 0: send retained on subscribe, 1: only if new, 2: never

  friend bool operator==(const SubscriptionOptions&, const SubscriptionOptions&) = default;
};

// One subscription of a session, as it was made: `filter` is the raw filter,
// including a `$share/{group}/` prefix for a shared subscription.
struct Subscription {
  std::string filter;
  SubscriptionOptions options;
  std::optional<std::uint32_t> identifier;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

}  // namespace mqtt::core
