#include "metrics/app_metrics.hpp"

namespace zarnic::metrics {

void HttpMetrics::observe(std::string_view route, unsigned status, double seconds) {
  const std::size_t bucket = duration_bucket(seconds);
  std::lock_guard lock(mutex_);
  auto it = routes_.find(route);
  if (it == routes_.end()) it = routes_.emplace(std::string(route), Route{}).first;
  Route& entry = it->second;
  ++entry.statuses[status];
  ++entry.counts[bucket];
  entry.sum += seconds;
}

std::vector<HttpMetrics::Requests> HttpMetrics::requests() const {
  std::vector<Requests> out;
  std::lock_guard lock(mutex_);
  for (const auto& [route, entry] : routes_) {
    for (const auto& [status, count] : entry.statuses) out.push_back(Requests{route, status, count});
  }
  return out;
}

std::vector<HttpMetrics::Durations> HttpMetrics::durations() const {
  std::vector<Durations> out;
  std::lock_guard lock(mutex_);
  for (const auto& [route, entry] : routes_) {
    out.push_back(Durations{route, HistogramFigures{duration_buckets, {entry.counts.begin(), entry.counts.end()}, entry.sum}});
  }
  return out;
}

AppMetrics& app() {
  static AppMetrics metrics;
  return metrics;
}

}  // namespace zarnic::metrics
