/*
 * Turns the command line into an Options value, or into a text saying what was wrong.
 * parse_options takes the scenario from the first argument and passes each later name and value to
 * apply, which converts the value and stores it. Defaults that depend on the scenario are filled
 * in last, once it is known which fields are still 0.
 */
#include "ws_load/options.hpp"

#include "option_values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace zarnic::mqtt_ws_load {

const std::string_view usage_text =
    "usage: mqtt_ws_load pairs|fan-out --port PORT [options]\n"
    "Drives a broker on 127.0.0.1 over plain TCP or over WebSocket (path /mqtt,\n"
    "subprotocol mqtt) with MQTT 3.1.1 clients and prints one line of\n"
    "key=value results on standard output.\n"
    "scenarios:\n"
    "  pairs     N publishers, each to its own subscriber on its own topic\n"
    "  fan-out   one publisher to N subscribers of one topic\n"
    "options:\n"
    "  --transport tcp|ws   (tcp)\n"
    "  --qos 0|1            (0)\n"
    "  --payload BYTES      message size, at least 20 (64)\n"
    "  --clients N          pairs 32, fan-out 64\n"
    "  --window N           messages on the way per publisher: pairs 32,\n"
    "                       fan-out 64\n"
    "  --warmup SECONDS     (1)\n"
    "  --duration SECONDS   measured window (3)\n"
    "  --threads N          io_contexts the clients are spread over, one\n"
    "                       thread each (1)\n"
    "  --broker-pid PID     broker process to read CPU from\n"
    "exit status: 0 done, 1 failure, 2 bad arguments, 3 QoS 1 messages lost\n";

namespace {

using bench_options::integer;
using bench_options::positive;

// Handles one option, its name given without the leading dashes. The lower bound of 1 for port,
// clients, window and broker-pid leaves 0 free to mean "not given".
std::expected<void, std::string> apply(Options& options, std::string_view name, std::string_view value) {
  // Writes the field when parsing succeeded; otherwise passes the error on and leaves the field as
  // it was. It is generic because the fields differ in type.
  const auto store = [](auto& field, auto parsed) -> std::expected<void, std::string> {
    if (!parsed) return std::unexpected(parsed.error());
    field = *parsed;
    return {};
  };
  if (name == "transport") {
    if (value == "tcp") options.transport = Transport::tcp;
    else if (value == "ws") options.transport = Transport::ws;
    else return std::unexpected("--transport: expected tcp or ws, got '" + std::string(value) + "'");
    return {};
  }
  if (name == "port") return store(options.port, integer<std::uint16_t>(name, value, 1, 65535));
  if (name == "qos") return store(options.qos, integer<int>(name, value, 0, 1));
  // The upper bound works out at 1,048,576 - 1,024 = 1,047,552 bytes.
  if (name == "payload") return store(options.payload, integer<std::size_t>(name, value, 20, 1024 * 1024 - 1024));
  if (name == "clients") return store(options.clients, integer<std::size_t>(name, value, 1, 10'000));
  if (name == "window") return store(options.window, integer<std::size_t>(name, value, 1, 1000));
  if (name == "warmup") return store(options.warmup_s, positive(name, value));
  if (name == "duration") return store(options.duration_s, positive(name, value));
  if (name == "threads") return store(options.threads, integer<std::size_t>(name, value, 1, 64));
  if (name == "broker-pid") {
    return store(options.broker_pid, integer<int>(name, value, 1, std::numeric_limits<int>::max()));
  }
  return std::unexpected("unknown option --" + std::string(name));
}

}  // namespace

// Gives back the same words that the command line accepts, so printed results can be matched to
// the arguments.
std::string_view transport_name(Transport transport) { return transport == Transport::ws ? "ws" : "tcp"; }

std::string_view scenario_name(Scenario scenario) { return scenario == Scenario::fan_out ? "fan-out" : "pairs"; }

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  if (args.empty()) return std::unexpected("missing scenario");
  Options options;
  if (args[0] == "pairs") options.scenario = Scenario::pairs;
  else if (args[0] == "fan-out") options.scenario = Scenario::fan_out;
  else return std::unexpected("unknown scenario '" + std::string(args[0]) + "'");

  // The scenario is skipped with subspan(1). The lambda holds options by reference, so values land
  // in the object returned below, and the first error ends parsing.
  if (auto applied = zarnic::bench_options::each_option(
          args.subspan(1), [&](std::string_view name, std::string_view value) { return apply(options, name, value); });
      !applied) {
    return std::unexpected(applied.error());
  }
  if (options.port == 0) return std::unexpected("--port is required");
  const bool fan_out = options.scenario == Scenario::fan_out;
  // Must follow the option loop, or a value given by the user could not be told from the default.
  // For example, "pairs --port 1883 --window 8" ends with 32 clients and a window of 8, while
  // "fan-out --port 1883" gets 64 of both.
  if (options.clients == 0) options.clients = fan_out ? 64 : 32;
  if (options.window == 0) options.window = fan_out ? 64 : 32;
  return options;
}

}  // namespace zarnic::mqtt_ws_load
