#pragma once
// The load tool's command line.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "credentials.hpp"

namespace zarnic::mqtt_load {

enum class Scenario { pairs, fan_in, fan_out, latency, idle, connect };

struct Options {
  Scenario scenario = Scenario::pairs;
  std::uint16_t port = 0;           // the broker listens on 127.0.0.1:port
  int protocol = 4;                 // MQTT protocol level: 4 is 3.1.1, 5 is 5.0
  int qos = 0;
  std::size_t payload = 64;         // bytes per message, stamp included
  std::size_t clients = 0;          // pairs; fan-in publishers; fan-out subscribers
  std::size_t window = 0;           // messages a publisher may have on the way
  double warmup_s = 1.0;
  double duration_s = 3.0;          // the measured window
  double rate = 1000;               // messages per second in all, latency only
  double connect_rate = 0;          // connect: connects per second in all; 0 closed loop
  std::size_t connections = 1000;   // idle only
  double hold_s = 2.0;              // idle: how long connections stay up
  int keepalive_s = 30;
  std::size_t threads = 1;          // polling threads the clients are spread over
  int broker_pid = 0;               // read for CPU and memory when non-zero
  std::string credentials_path;     // empty: generated client ids, no password
  std::string topic_prefix;         // empty: a prefix of the tool's own
  std::string samples_path;         // latency: each sample written here; empty: none
  std::string ca_file;              // TLS, verifying the broker against these CAs; empty: plain TCP
  // Read from credentials_path by the caller of parse_options: publishers
  // take the first lines, subscribers the next ones.
  std::vector<Credential> credentials;
};

// The usage text.
extern const std::string_view usage_text;

// The scenario's name as written on the command line.
std::string_view scenario_name(Scenario scenario);

// Reads the arguments after the program name. Scenario-dependent defaults
// (clients, window) are filled in; the error names the argument at fault.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

}  // namespace zarnic::mqtt_load
