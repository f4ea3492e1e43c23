#pragma once
// The whole /metrics page: every family zarnic exports, from the engine's
// counters, the application's and the process's.

#include <cstddef>
#include <string>
#include <string_view>

#include "metrics/app_metrics.hpp"
#include "metrics/process.hpp"
#include "mqtt/engine.hpp"

namespace zarnic::metrics {

// What the broker engine reports, read at one scrape.
struct BrokerFigures {
  mqtt::StatsSnapshot stats;
  std::size_t sessions_online = 0;
  std::size_t sessions_offline = 0;
  std::size_t subscriptions = 0;
  std::size_t retained_messages = 0;
};

// The exposition text of every family, each with # HELP and # TYPE (families
// with labels and nothing counted yet have no samples).
std::string render(std::string_view version, const BrokerFigures& broker, const AppMetrics& app,
                   const ProcessFigures& process);

}  // namespace zarnic::metrics
