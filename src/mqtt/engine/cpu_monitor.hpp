#pragma once
// The host's CPU load as the kernel counts it: the busy share of all cores
// between two readings of the aggregate "cpu" line of /proc/stat, and the
// tasks waiting to run at the moment of a reading.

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

struct CpuReading {
  CpuTimes times;
  unsigned runnable = 0;  // tasks running or ready to run ("procs_running")
  unsigned cores = 1;     // "cpuN" lines
};

// Parses the whole of /proc/stat; nullopt without its aggregate "cpu" line.
std::optional<CpuReading> parse_proc_stat(std::string_view text);

// Reads /proc/stat; nullopt when it cannot be read (not Linux, no procfs).
std::optional<CpuReading> read_cpu();

// The busy share (0..1) of the interval between two readings; 0 when no time
// passed.
double busy_share(const CpuTimes& before, const CpuTimes& after);

// Counts overloaded samples in a row and says when the host is overloaded.
// A sample is overloaded when the cores were busy at least `threshold` of the
// interval and more tasks than `runnable_per_core` per core were waiting to
// run: a host that is merely fully used but keeps up is not overloaded.
class LoadGauge {
 public:
  LoadGauge(double threshold, double runnable_per_core, unsigned samples)
      : threshold_(threshold), runnable_per_core_(runnable_per_core), samples_(samples) {}

  // Records one sample; returns whether the host is now overloaded: the last
  // `samples` samples were all overloaded.
  bool record(double share, unsigned runnable, unsigned cores) {
    const bool queued = runnable > runnable_per_core_ * (cores == 0 ? 1 : cores);
    run_ = share >= threshold_ && queued ? run_ + 1 : 0;
    return run_ >= samples_;
  }

 private:
  double threshold_;
  double runnable_per_core_;
  unsigned samples_;
  unsigned run_ = 0;
};

}  // namespace mqtt::engine
