#pragma once
// The connect scenario: clients that each connect, wait for CONNACK,
// disconnect and start over, as fast as the broker lets them. It measures
// what admitting a client costs the broker, authentication included.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "options.hpp"

namespace zarnic::mqtt_load {

struct ConnectResult {
  double connects_per_s = 0;       // CONNACKs received in the measured window
  double window_s = 0;             // its actual length
  std::uint64_t connects = 0;      // accepted CONNACKs, whole run
  std::uint64_t refused_busy = 0;  // CONNACKs refusing as unavailable or busy, whole run
  std::optional<std::uint64_t> p50_us, p99_us, max_us;  // TCP connect to CONNACK, in the window
  std::optional<double> broker_cpu;  // share of one core during the window
  double tool_cpu = 0;
};

// Runs options.clients clients in a loop of CONNECT, CONNACK and DISCONNECT
// for the warm-up and the measured window: closed (each client starts again
// at once) or, with options.connect_rate, paced at that many connects per
// second in all. A broker shedding load (server unavailable or busy) is
// counted and the client tries again in its turn. Fails when the broker
// refuses a connect for any other reason, drops a connection the tool did
// not end, or leaves a CONNECT unanswered for ten seconds.
std::expected<ConnectResult, std::string> run_connect_rate(const Options& options);

}  // namespace zarnic::mqtt_load
