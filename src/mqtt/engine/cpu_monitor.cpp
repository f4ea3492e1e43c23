#include "mqtt/engine/cpu_monitor.hpp"

#include <charconv>
#include <fstream>
#include <string>

namespace mqtt::engine {

std::optional<CpuTimes> parse_cpu_line(std::string_view line) {
  if (!line.starts_with("cpu ")) return std::nullopt;
  line.remove_prefix(4);
  CpuTimes times;
  // user nice system idle iowait irq softirq steal (guest times are already
  // inside user and nice).
  for (int field = 0; field < 8; ++field) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) break;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc{}) return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    times.total += value;
    if (field != 3 && field != 4) times.busy += value;
  }
  if (times.total == 0) return std::nullopt;
  return times;
}

std::optional<CpuTimes> read_cpu_times() {
  std::ifstream stat("/proc/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  return parse_cpu_line(line);
}

double busy_share(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0.0;
  const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0.0;
  return busy / static_cast<double>(after.total - before.total);
}

}  // namespace mqtt::engine
