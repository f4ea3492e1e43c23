#pragma once
// What the load tools read about a process and the machine from /proc, and
// their own descriptor limit.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarnic::mqtt_load {

// The VmRSS figure, in KiB, of a /proc/<pid>/status text.
std::optional<std::uint64_t> parse_vm_rss_kib(std::string_view status);

// User plus system CPU time, in clock ticks, of a /proc/<pid>/stat line,
// summed over all the process's threads.
std::optional<std::uint64_t> parse_cpu_ticks(std::string_view stat);

// The resident memory of a live process, in KiB.
std::optional<std::uint64_t> read_vm_rss_kib(int pid);

// The CPU time a live process has used so far, in seconds.
std::optional<double> read_cpu_seconds(int pid);

// The CPU time this process has used so far, in seconds.
double own_cpu_seconds();

// The busy time of all cores so far (everything but idle and iowait in the
// first line of /proc/stat), in seconds.
double machine_busy_seconds();

// CPU seconds used so far: by this process, by process `server_pid` (0 when
// it is 0 or unknown) and by the whole machine (busy time of all cores).
struct CpuTimes {
  double self = 0;
  double server = 0;
  double machine = 0;
};

CpuTimes cpu_times(int server_pid);

// What was used between two readings.
CpuTimes operator-(const CpuTimes& end, const CpuTimes& start);

// Raises this process's open-file limit to its hard limit and returns the
// new soft limit.
std::uint64_t raise_open_file_limit();

}  // namespace zarnic::mqtt_load
