#pragma once
// Nearest-rank percentiles of latency samples.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace zarnic::mqtt_load {

// The smallest sample that at least `percent` per cent of the samples do not
// exceed; nothing for no samples. Sorts the samples in place.
inline std::optional<std::uint64_t> percentile(std::vector<std::uint64_t>& samples, double percent) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const double rank = std::ceil(percent / 100.0 * static_cast<double>(samples.size()));
  const auto index = static_cast<std::size_t>(std::clamp(rank, 1.0, static_cast<double>(samples.size()))) - 1;
  return samples[index];
}

// percentile() of samples in nanoseconds, in whole microseconds.
inline std::optional<std::uint64_t> percentile_us(std::vector<std::uint64_t>& samples_ns, double percent) {
  const auto ns = percentile(samples_ns, percent);
  if (!ns) return std::nullopt;
  return *ns / 1000;
}

}  // namespace zarnic::mqtt_load
