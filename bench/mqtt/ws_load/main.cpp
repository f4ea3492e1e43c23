// mqtt_ws_load: drives an MQTT broker on 127.0.0.1 over plain TCP or over
// WebSocket with the same clients, and prints one line of key=value results.
// See options.cpp for the usage.

#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ws_load/flow.hpp"
#include "ws_load/options.hpp"

using namespace zarnic::mqtt_ws_load;

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr int exit_delivery_fault = 3;

// Prints the result line whether or not the run was faultless, so the figures are there to read
// beside a non-zero exit status. The fault summary goes to stderr, which keeps stdout to the one
// line.
int report(const Options& options, const FlowResult& r) {
  std::string line = fmt::format(
      "result msgs_per_s={:.0f} window_s={:.2f} transport={} published={} acknowledged={} expected={} received={} "
      "lost={} out_of_order={} misrouted={} malformed={} unexpected={} tool_cpu={:.0f}",
      r.messages_per_s, r.window_s, transport_name(options.transport), r.published, r.acknowledged, r.expected,
      r.received, r.lost, r.out_of_order, r.misrouted, r.malformed, r.unexpected, r.tool_cpu * 100);
  // The key is left out when there is no reading, so a missing value cannot be mistaken for 0. CPU
  // shares print as percent of one core: 1.25 becomes 125.
  if (r.broker_cpu) line += fmt::format(" broker_cpu={:.0f}", *r.broker_cpu * 100);
  std::puts(line.c_str());
  if (r.faultless(options.qos)) return 0;
  std::fputs(fmt::format("mqtt_ws_load: DELIVERY FAULT in {} over {} at QoS {}: {} of {} due messages lost, {} "
                         "acknowledged of {} published, {} out of order, {} misrouted, {} malformed, {} unexpected "
                         "packets\n",
                         scenario_name(options.scenario), transport_name(options.transport), options.qos, r.lost,
                         r.expected, r.acknowledged, r.published, r.out_of_order, r.misrouted, r.malformed,
                         r.unexpected)
                 .c_str(),
             stderr);
  return exit_delivery_fault;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Help is recognised as the first argument and answered before parsing, which would otherwise
  // take it for a scenario name.
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(std::string(usage_text).c_str(), stdout);
    return 0;
  }
  const auto options = parse_options(args);
  if (!options) {
    std::fprintf(stderr, "mqtt_ws_load: %s\n%s", options.error().c_str(), std::string(usage_text).c_str());
    return exit_usage;
  }
  // By default SIGPIPE ends the process when it writes to a closed pipe or socket. Ignored, the
  // write fails with an error code instead. This has to come before run_flow opens connections.
  signal(SIGPIPE, SIG_IGN);
  const auto result = run_flow(*options);
  if (!result) {
    std::fprintf(stderr, "mqtt_ws_load: %s over %s: %s\n", std::string(scenario_name(options->scenario)).c_str(),
                 std::string(transport_name(options->transport)).c_str(), result.error().c_str());
    return exit_failure;
  }
  // Reached when the run completed; delivery faults then decide between status 0 and 3.
  return report(*options, *result);
}
