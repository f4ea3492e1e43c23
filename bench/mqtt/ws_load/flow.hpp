#pragma once
// pairs and fan-out, closed loop: each publisher keeps at most `window`
// messages on their way to its slowest subscriber, over plain TCP or
// WebSocket alike.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ws_load/options.hpp"

namespace zarnic::mqtt_ws_load {

struct FlowResult {
  double messages_per_s = 0;       // received by subscribers in the measured window
  double window_s = 0;             // its actual length
  std::uint64_t published = 0;     // whole run, warm-up and drain included
  std::uint64_t acknowledged = 0;  // QoS 1 PUBACKs, each for the publish due next
  std::uint64_t expected = 0;      // deliveries due: each publish times its subscribers
  std::uint64_t received = 0;
  std::uint64_t lost = 0;          // due but never received
  std::uint64_t out_of_order = 0;  // duplicates and late arrivals
  std::uint64_t misrouted = 0;     // delivered where it was not subscribed
  std::uint64_t malformed = 0;     // payload or QoS not the ones sent
  std::uint64_t unexpected = 0;    // packets a client had no reason to get
  std::optional<double> broker_cpu;  // share of one core during the window
  double tool_cpu = 0;

  // True when every due message arrived exactly once, in order, unchanged,
  // and, at QoS 1, every publish was acknowledged in turn.
  bool faultless(int qos) const {
    const bool delivery = out_of_order == 0 && misrouted == 0 && malformed == 0 && unexpected == 0;
    return qos == 0 ? delivery : delivery && lost == 0 && acknowledged == published;
  }
};

// Runs the scenario against the broker. Fails when a client cannot connect,
// upgrade or subscribe, or loses its connection.
std::expected<FlowResult, std::string> run_flow(const Options& options);

}  // namespace zarnic::mqtt_ws_load
