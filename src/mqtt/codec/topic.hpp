#pragma once
// Topic name and topic filter rules. These look at structure only; the UTF-8
// rules are checked where strings are decoded (see is_valid_utf8).

#include <optional>
#include <string_view>

namespace mqtt::codec {

// True for a name a message can be published to: 1..65535 bytes
// [MQTT-4.7.3-1] [MQTT-4.7.3-3] without '+' or '#' [MQTT-3.3.2-2]. Topics
// starting with '$' are valid names; whether a client may publish to them is
// the server's policy.
bool is_valid_topic_name(std::string_view topic);

// True for a filter a client may subscribe to: 1..65535 bytes, '#' only as a
// whole last level [MQTT-4.7.1-2], '+' only as a whole level [MQTT-4.7.1-3];
// a filter starting with "$share/" must also be a well-formed shared
// subscription (see parse_shared_subscription).
bool is_valid_topic_filter(std::string_view filter);

// The parts of "$share/{group}/{filter}"; views into the parsed string.
struct SharedSubscription {
  std::string_view group;
  std::string_view filter;

  friend bool operator==(const SharedSubscription&, const SharedSubscription&) = default;
};

// The group and filter of a shared subscription: a share name of at least
// one character [MQTT-4.8.2-1] without '/', '+' or '#', then '/' and a valid
// filter [MQTT-4.8.2-2]. nullopt for ordinary filters and for malformed
// "$share/..." ones alike; is_valid_topic_filter tells the two apart.
std::optional<SharedSubscription> parse_shared_subscription(std::string_view filter);

}  // namespace mqtt::codec
