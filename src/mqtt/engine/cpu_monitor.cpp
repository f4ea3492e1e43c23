#include "mqtt/engine/cpu_monitor.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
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

std::optional<CpuReading> parse_proc_stat(std::string_view text) {
  std::optional<CpuReading> reading;
  unsigned cores = 0;
  unsigned runnable = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with("cpu ")) {
      auto times = parse_cpu_line(line);
      if (!times) return std::nullopt;
      reading = CpuReading{*times};
    } else if (line.starts_with("cpu")) {
      ++cores;
    } else if (line.starts_with("procs_running ")) {
      const std::string_view value = line.substr(14);
      std::from_chars(value.data(), value.data() + value.size(), runnable);
    }
  }
  if (!reading) return std::nullopt;
  reading->runnable = runnable;
  reading->cores = cores == 0 ? 1 : cores;
  return reading;
}

std::optional<CpuReading> read_cpu() {
  std::ifstream stat("/proc/stat");
  if (!stat) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  return parse_proc_stat(text);
}

double busy_share(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0.0;
  const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0.0;
  return busy / static_cast<double>(after.total - before.total);
}

}  // namespace mqtt::engine
