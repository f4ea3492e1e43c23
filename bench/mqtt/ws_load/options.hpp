#pragma once
// mqtt_ws_load's command line.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zarnic::mqtt_ws_load {

enum class Transport { tcp, ws };
enum class Scenario { pairs, fan_out };

struct Options {
  Transport transport = Transport::tcp;
  Scenario scenario = Scenario::pairs;
  std::uint16_t port = 0;    // the broker listens on 127.0.0.1:port
  int qos = 0;
  std::size_t payload = 64;  // bytes per message, stamp included
  std::size_t clients = 0;   // pairs; fan-out subscribers
  std::size_t window = 0;    // messages a publisher may have on the way
  double warmup_s = 1.0;
  double duration_s = 3.0;   // the measured window
  std::size_t threads = 1;   // io_contexts, one thread each
  int broker_pid = 0;        // read for CPU when non-zero
};

extern const std::string_view usage_text;

std::string_view transport_name(Transport transport);
std::string_view scenario_name(Scenario scenario);

// Reads the arguments after the program name and fills in the scenario's
// defaults (clients, window); the error names the argument at fault.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

}  // namespace zarnic::mqtt_ws_load
