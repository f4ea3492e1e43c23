#pragma once
// The message-moving scenarios: pairs, fan-in, fan-out (closed loop: each
// publisher keeps at most `window` messages on their way to its slowest
// subscriber) and latency (open loop at a fixed rate).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "options.hpp"

namespace zarnic::mqtt_load {

struct FlowResult {
  double messages_per_s = 0;       // received by subscribers in the measured window
  double window_s = 0;             // its actual length
  std::uint64_t published = 0;     // whole run, warm-up and drain included
  std::uint64_t acknowledged = 0;  // QoS 1 PUBACKs
  std::uint64_t expected = 0;      // deliveries due: each publish times its subscribers
  std::uint64_t received = 0;
  std::uint64_t lost = 0;          // due but never received
  std::uint64_t out_of_order = 0;  // duplicates and late arrivals
  std::uint64_t misrouted = 0;     // delivered to a subscriber that did not ask for it
  std::uint64_t malformed = 0;     // payload not the one sent
  std::optional<std::uint64_t> p50_us, p99_us, max_us;  // latency only
  std::uint64_t samples = 0;
  std::uint64_t skipped_sends = 0;  // latency: send slots missed while the tool was not running
  std::optional<double> broker_cpu;  // share of one core during the window
  double tool_cpu = 0;

  // True when every due message arrived exactly once, in order, unchanged,
  // and every QoS 1 publish was acknowledged.
  bool faultless(int qos) const {
    const bool delivery = out_of_order == 0 && misrouted == 0 && malformed == 0;
    return qos == 0 ? delivery : delivery && lost == 0 && acknowledged == published;
  }
};

// Runs one of pairs, fan-in, fan-out or latency against the broker.
// Fails when a client cannot connect or subscribe, or loses its connection.
std::expected<FlowResult, std::string> run_flow(const Options& options);

}  // namespace zarnic::mqtt_load
