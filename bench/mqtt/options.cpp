#include "options.hpp"

#include "option_values.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace zarnic::mqtt_load {

const std::string_view usage_text =
    "usage: mqtt_load SCENARIO --port PORT [options]\n"
    "Drives a broker on 127.0.0.1 with libmosquitto clients and prints one\n"
    "line of key=value results on standard output.\n"
    "scenarios:\n"
    "  pairs     N publishers, each to its own subscriber on its own topic\n"
    "  fan-in    N publishers to one subscriber (topic filter with +)\n"
    "  fan-out   one publisher to N subscribers of one topic\n"
    "  latency   N pairs at a fixed total rate; publish-to-receive p50/p99\n"
    "  idle      C connections held open; broker memory per connection\n"
    "  connect   N clients each repeating CONNECT, CONNACK, DISCONNECT;\n"
    "            connects per second and CONNACK latency\n"
    "options:\n"
    "  --mqtt 3.1.1|5       protocol version (3.1.1)\n"
    "  --qos 0|1            (0)\n"
    "  --payload BYTES      message size, at least 20 (64)\n"
    "  --clients N          pairs 32, fan-in 32, fan-out 64, latency 4,\n"
    "                       connect 32\n"
    "  --window N           messages on the way per publisher: pairs 32,\n"
    "                       fan-in 16, fan-out 64\n"
    "  --warmup SECONDS     (1)\n"
    "  --duration SECONDS   measured window (3)\n"
    "  --rate MSG_PER_S     latency: messages per second in all (1000; a\n"
    "                       slot missed while the tool was not running is\n"
    "                       skipped, not sent late);\n"
    "                       connect: connects per second in all (none:\n"
    "                       closed loop)\n"
    "  --connections C      idle (1000)\n"
    "  --hold SECONDS       idle: time connections stay up after all are in (2)\n"
    "  --keepalive SECONDS  (30)\n"
    "  --threads N          polling threads for the clients (1)\n"
    "  --broker-pid PID     broker process to read CPU and memory from;\n"
    "                       required by idle\n"
    "  --credentials FILE   one 'client_id password' line per client, for a\n"
    "                       broker that authenticates: publishers first, then\n"
    "                       subscribers (not for idle)\n"
    "  --topic-prefix TEXT  topics are TEXT<n> (pairs, latency), TEXT+ (fan-in\n"
    "                       filter), TEXTout (fan-out); default mqtt-load/<pid>/\n"
    "  --samples FILE       latency: writes one line per sample, the send time\n"
    "                       (ns after the window opened) and the latency (ns)\n"
    "  --cafile FILE        connect over TLS, verifying the broker's certificate\n"
    "                       (for 127.0.0.1) against the CAs of FILE\n"
    "exit status: 0 done, 1 failure, 2 bad arguments, 3 QoS 1 messages lost\n";

namespace {

constexpr std::array scenarios{
    std::pair{Scenario::pairs, std::string_view{"pairs"}},     std::pair{Scenario::fan_in, std::string_view{"fan-in"}},
    std::pair{Scenario::fan_out, std::string_view{"fan-out"}}, std::pair{Scenario::latency, std::string_view{"latency"}},
    std::pair{Scenario::idle, std::string_view{"idle"}},       std::pair{Scenario::connect, std::string_view{"connect"}},
};

using bench_options::integer;
using bench_options::positive;

std::expected<std::string, std::string> text(std::string_view name, std::string_view value) {
  if (value.empty()) return std::unexpected("--" + std::string(name) + " needs a non-empty value");
  return std::string(value);
}

// Applies one option to the options; the error names it.
std::expected<void, std::string> apply(Options& options, std::string_view name, std::string_view value) {
  const auto store = [](auto& field, auto parsed) -> std::expected<void, std::string> {
    if (!parsed) return std::unexpected(parsed.error());
    field = *parsed;
    return {};
  };
  constexpr std::size_t max_count = 1'000'000;
  if (name == "port") return store(options.port, integer<std::uint16_t>(name, value, 1, 65535));
  if (name == "mqtt") {
    if (value == "3.1.1") options.protocol = 4;
    else if (value == "5") options.protocol = 5;
    else return std::unexpected("--mqtt: expected 3.1.1 or 5, got '" + std::string(value) + "'");
    return {};
  }
  if (name == "qos") return store(options.qos, integer<int>(name, value, 0, 1));
  if (name == "payload") return store(options.payload, integer<std::size_t>(name, value, 20, 16 * 1024 * 1024));
  if (name == "clients") return store(options.clients, integer<std::size_t>(name, value, 1, 100'000));
  if (name == "window") return store(options.window, integer<std::size_t>(name, value, 1, 65535));
  if (name == "warmup") return store(options.warmup_s, positive(name, value));
  if (name == "duration") return store(options.duration_s, positive(name, value));
  if (name == "rate") {
    if (auto applied = store(options.rate, positive(name, value)); !applied) return applied;
    options.connect_rate = options.rate;
    return {};
  }
  if (name == "connections") return store(options.connections, integer<std::size_t>(name, value, 1, max_count));
  if (name == "hold") return store(options.hold_s, positive(name, value));
  if (name == "keepalive") return store(options.keepalive_s, integer<int>(name, value, 5, 65535));
  if (name == "threads") return store(options.threads, integer<std::size_t>(name, value, 1, 64));
  if (name == "credentials") return store(options.credentials_path, text(name, value));
  if (name == "topic-prefix") return store(options.topic_prefix, text(name, value));
  if (name == "samples") return store(options.samples_path, text(name, value));
  if (name == "cafile") return store(options.ca_file, text(name, value));
  if (name == "broker-pid") return store(options.broker_pid, integer<int>(name, value, 1, std::numeric_limits<int>::max()));
  return std::unexpected("unknown option --" + std::string(name));
}

}  // namespace

std::string_view scenario_name(Scenario scenario) {
  for (const auto& [value, name] : scenarios) {
    if (value == scenario) return name;
  }
  return "?";
}

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  if (args.empty()) return std::unexpected("missing scenario");
  Options options;
  bool known = false;
  for (const auto& [value, name] : scenarios) {
    if (args[0] == name) {
      options.scenario = value;
      known = true;
    }
  }
  if (!known) return std::unexpected("unknown scenario '" + std::string(args[0]) + "'");

  if (auto applied = zarnic::bench_options::each_option(
          args.subspan(1), [&](std::string_view name, std::string_view value) { return apply(options, name, value); });
      !applied) {
    return std::unexpected(applied.error());
  }

  if (options.port == 0) return std::unexpected("--port is required");
  if (options.scenario == Scenario::idle && options.broker_pid == 0) {
    return std::unexpected("idle needs --broker-pid to read the broker's memory");
  }
  if (options.scenario != Scenario::latency && !options.samples_path.empty()) {
    return std::unexpected("--samples applies to latency only");
  }
  if (options.scenario == Scenario::idle && !options.credentials_path.empty()) {
    return std::unexpected("--credentials does not apply to idle");
  }
  if (options.clients == 0) {
    switch (options.scenario) {
      case Scenario::fan_out: options.clients = 64; break;
      case Scenario::latency: options.clients = 4; break;
      default: options.clients = 32; break;
    }
  }
  if (options.window == 0) {
    switch (options.scenario) {
      case Scenario::fan_in: options.window = 16; break;
      case Scenario::fan_out: options.window = 64; break;
      default: options.window = 32; break;
    }
  }
  return options;
}

}  // namespace zarnic::mqtt_load
