#pragma once
// The host's CPU load as the kernel counts it: the busy share of all cores
// between two readings of the aggregate "cpu" line of /proc/stat.

#include <cstdint>
#include <optional>
#include <string_view>

namespace mqtt::engine {

struct CpuTimes {
  std::uint64_t busy = 0;   // every state but idle and iowait
  std::uint64_t total = 0;  // all states
};

// Parses the first ("cpu ...") line of /proc/stat; nullopt when it is not one.
std::optional<CpuTimes> parse_cpu_line(std::string_view line);

// Reads /proc/stat; nullopt when it cannot be read (not Linux, no procfs).
std::optional<CpuTimes> read_cpu_times();

// The busy share (0..1) of the interval between two readings; 0 when no time
// passed.
double busy_share(const CpuTimes& before, const CpuTimes& after);

// Counts overloaded samples in a row and says when the host is overloaded.
class LoadGauge {
 public:
  LoadGauge(double threshold, unsigned samples) : threshold_(threshold), samples_(samples) {}

  // Records one sample; returns whether the host is now overloaded: the last
  // `samples` samples were all at or above the threshold.
  bool record(double share) {
    run_ = share >= threshold_ ? run_ + 1 : 0;
    return run_ >= samples_;
  }

 private:
  double threshold_;
  unsigned samples_;
  unsigned run_ = 0;
};

}  // namespace mqtt::engine
