#include "metrics/process.hpp"

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace zarnic::metrics {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string read_file(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double count_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the descriptor of the listing itself
}

}  // namespace

std::optional<StatFields> parse_stat(std::string_view line) {
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  line.remove_prefix(close + 1);
  // Fields from 3 (state) on; utime is 14, stime 15, starttime 22, rss 24.
  StatFields out;
  int field = 2;
  while (!line.empty()) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) break;
    const std::size_t end = std::min(line.find_first_of(" \n"), line.size());
    const std::string_view token = line.substr(0, end);
    line.remove_prefix(end);
    ++field;
    std::uint64_t* target = field == 14   ? &out.utime_ticks
                            : field == 15 ? &out.stime_ticks
                            : field == 22 ? &out.start_ticks
                            : field == 24 ? &out.rss_pages
                                          : nullptr;
    if (target == nullptr) continue;
    const auto value = parse_number(token);
    if (!value) return std::nullopt;
    *target = *value;
    if (field == 24) return out;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
  constexpr std::string_view key = "btime ";
  std::size_t at = proc_stat.starts_with(key) ? 0 : proc_stat.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  if (at != 0) ++at;
  std::string_view rest = proc_stat.substr(at + key.size());
  rest = rest.substr(0, rest.find('\n'));
  return parse_number(rest);
}

ProcessFigures read_process() {
  ProcessFigures out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  if (const auto stat = parse_stat(read_file("/proc/self/stat")); stat && ticks > 0) {
    out.cpu_seconds = static_cast<double>(stat->utime_ticks + stat->stime_ticks) / ticks;
    out.resident_memory_bytes = static_cast<double>(stat->rss_pages) * page;
    if (const auto boot = parse_boot_time(read_file("/proc/stat"))) {
      out.start_time_seconds = static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks;
    }
  }
  out.open_fds = count_open_fds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.max_fds = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                                  : static_cast<double>(limit.rlim_cur);
  }
  return out;
}

}  // namespace zarnic::metrics
