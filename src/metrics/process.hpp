#pragma once
// The process_* figures, read from /proc/self and the kernel's limits.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarnic::metrics {

struct ProcessFigures {
  double resident_memory_bytes = 0;
  double cpu_seconds = 0;  // user and system
  double open_fds = 0;
  double max_fds = 0;      // the soft limit; +Inf when unlimited
  double start_time_seconds = 0;  // since the epoch
};

// The fields of /proc/<pid>/stat this needs, in clock ticks and pages.
struct StatFields {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // since boot
  std::uint64_t rss_pages = 0;
};

// Parses the one line of /proc/<pid>/stat. The command name (field 2) may
// hold spaces and parentheses, so the fields are counted after its last ')'.
std::optional<StatFields> parse_stat(std::string_view line);

// The boot time (seconds since the epoch) from the "btime" line of /proc/stat.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

// Reads the figures now; a figure that cannot be read stays 0.
ProcessFigures read_process();

}  // namespace zarnic::metrics
