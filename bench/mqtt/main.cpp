// mqtt_load: drives an MQTT broker on 127.0.0.1 with libmosquitto clients
// and prints one line of key=value results. See options.cpp for the usage.

#include <mosquitto.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "connect_rate.hpp"
#include "credentials.hpp"
#include "flow.hpp"
#include "idle.hpp"
#include "options.hpp"
#include "proc.hpp"

using namespace zarnic::mqtt_load;

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr int exit_delivery_fault = 3;

std::string optional_field(std::string_view key, const auto& value) {
  return value ? fmt::format(" {}={}", key, *value) : std::string();
}

int report_flow(const Options& options, const FlowResult& r) {
  std::string line = fmt::format("result msgs_per_s={:.0f} window_s={:.2f} published={} acknowledged={} expected={} "
                                 "received={} lost={} out_of_order={} misrouted={} malformed={} tool_cpu={:.0f}",
                                 r.messages_per_s, r.window_s, r.published, r.acknowledged, r.expected, r.received,
                                 r.lost, r.out_of_order, r.misrouted, r.malformed, r.tool_cpu * 100);
  if (r.broker_cpu) line += fmt::format(" broker_cpu={:.0f}", *r.broker_cpu * 100);
  if (options.scenario == Scenario::latency) {
    line += fmt::format(" samples={} skipped_sends={}", r.samples, r.skipped_sends) +
            optional_field("p50_us", r.p50_us) + optional_field("p99_us", r.p99_us) +
            optional_field("max_us", r.max_us);
  }
  std::puts(line.c_str());
  if (r.faultless(options.qos)) return 0;
  std::fputs(fmt::format("mqtt_load: DELIVERY FAULT in {} at QoS {}: {} of {} due messages lost, {} acknowledged of "
                         "{} published, {} out of order, {} misrouted, {} malformed\n",
                         scenario_name(options.scenario), options.qos, r.lost, r.expected, r.acknowledged, r.published,
                         r.out_of_order, r.misrouted, r.malformed)
                 .c_str(),
             stderr);
  return exit_delivery_fault;
}

int report_idle(const IdleResult& r) {
  std::puts(fmt::format("result connections={} workers={} connect_s={:.2f} connects_per_s={:.0f} "
                        "rss_baseline_kib={} rss_kib={} bytes_per_connection={:.0f}",
                        r.connections, r.workers, r.connect_s, static_cast<double>(r.connections) / r.connect_s,
                        r.rss_baseline_kib, r.rss_kib, r.bytes_per_connection)
                .c_str());
  return 0;
}

int report_connect(const ConnectResult& r) {
  std::puts((fmt::format("result connects_per_s={:.0f} window_s={:.2f} connects={} refused_busy={} tool_cpu={:.0f}",
                         r.connects_per_s, r.window_s, r.connects, r.refused_busy, r.tool_cpu * 100) +
             (r.broker_cpu ? fmt::format(" broker_cpu={:.0f}", *r.broker_cpu * 100) : std::string()) +
             optional_field("p50_us", r.p50_us) + optional_field("p99_us", r.p99_us) + optional_field("max_us", r.max_us))
                .c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(std::string(usage_text).c_str(), stdout);
    return 0;
  }
  auto options = parse_options(args);
  if (!options) {
    std::fprintf(stderr, "mqtt_load: %s\n%s", options.error().c_str(), std::string(usage_text).c_str());
    return exit_usage;
  }
  if (!options->credentials_path.empty()) {
    auto credentials = read_credentials(options->credentials_path);
    if (!credentials) {
      std::fprintf(stderr, "mqtt_load: %s\n", credentials.error().c_str());
      return exit_usage;
    }
    options->credentials = std::move(*credentials);
  }

  signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  mosquitto_lib_init();
  int status = 0;
  if (options->scenario == Scenario::idle) {
    const auto result = run_idle(*options);
    status = result ? report_idle(*result) : exit_failure;
    if (!result) std::fprintf(stderr, "mqtt_load: idle: %s\n", result.error().c_str());
  } else if (options->scenario == Scenario::connect) {
    const auto result = run_connect_rate(*options);
    status = result ? report_connect(*result) : exit_failure;
    if (!result) std::fprintf(stderr, "mqtt_load: connect: %s\n", result.error().c_str());
  } else {
    const auto result = run_flow(*options);
    status = result ? report_flow(*options, *result) : exit_failure;
    if (!result) {
      std::fprintf(stderr, "mqtt_load: %s: %s\n", std::string(scenario_name(options->scenario)).c_str(),
                   result.error().c_str());
    }
  }
  mosquitto_lib_cleanup();
  return status;
}
