/*
 * Works out how many CPUs the process can keep busy: the smaller of its affinity mask's count and
 * its tightest cgroup quota, but at least one. The cgroup side turns /proc/self/cgroup into paths,
 * expands each into the directories up to its mount, reads the quota files there and folds the
 * results into one limit. Throughout, nullopt means no limit, so a missing or malformed file drops
 * out of the comparison instead of failing the call.
 */
#include "mqtt/net/usable_cpus.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <sched.h>
#include <thread>

namespace mqtt {
namespace net {
namespace {

// The result points into the caller's text, which must outlive it.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Accepts one decimal number and nothing after it: from_chars stops at the first character it
// cannot use, so the end check turns "12x" into nullopt, and a value too large for 64 bits reports
// an error.
std::optional<std::int64_t> whole_number(std::string_view text) {
  text = trimmed(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  // Read to the end of the stream, not by size: procfs and sysfs do not report the real length of
  // their files.
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::nullopt;
  return text;
}

// The smaller of two limits, where nullopt is none.
std::optional<std::size_t> tighter(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The tightest quota of the process's cgroups, v2 and v1 alike (a hybrid
// host may put the cpu controller in either hierarchy).
std::optional<std::size_t> cgroup_limit() {
  const std::optional<std::string> listing = read_small_file("/proc/self/cgroup");
  if (!listing) return std::nullopt;
  const CgroupPaths paths = parse_proc_cgroup(*listing);
  std::optional<std::size_t> limit;
  if (paths.unified) {
    for (const std::string& dir : cgroup_dirs("/sys/fs/cgroup", *paths.unified)) {
      if (const auto text = read_small_file(dir + "/cpu.max")) limit = tighter(limit, parse_cpu_max(*text));
    }
  }
  if (paths.cpu) {
    // Where cpu and cpuacct share a hierarchy, "cpu" is a link to it.
    for (const std::string& dir : cgroup_dirs("/sys/fs/cgroup/cpu", *paths.cpu)) {
      const auto quota = read_small_file(dir + "/cpu.cfs_quota_us");
      const auto period = read_small_file(dir + "/cpu.cfs_period_us");
      // A quota means nothing without its period, so one file alone sets no limit.
      if (quota && period) limit = tighter(limit, parse_cfs_quota(*quota, *period));
    }
  }
  return limit;
}

// The CPUs of the affinity mask, in a set as large as the kernel's.
std::optional<std::size_t> affinity_cpus() {
  // The kernel refuses a set smaller than its own mask with EINVAL, so the size doubles until it
  // fits. Another error ends the search, as a larger set would not cure it.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, size, set.get()) == 0) return static_cast<std::size_t>(CPU_COUNT_S(size, set.get()));
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> quota_cpus(std::int64_t quota, std::int64_t period) {
  if (quota < 0 || period <= 0) return std::nullopt;
  // Adding 1 for a remainder rounds up without the overflow that quota + period - 1 could cause.
  // 150000 / 100000 is 1 with a remainder, so 2; a quota of 0 comes out as 0 and is lifted to 1.
  return std::max<std::size_t>(1, static_cast<std::size_t>(quota / period + (quota % period != 0 ? 1 : 0)));
}

std::optional<std::size_t> parse_cpu_max(std::string_view text) {
  // Trimmed before the search, or a leading blank would be taken for the separator.
  text = trimmed(text);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = whole_number(text.substr(0, space));
  const auto period = whole_number(text.substr(space + 1));
  if (!quota || !period) return std::nullopt;  // "max" among them
  return quota_cpus(*quota, *period);
}

std::optional<std::size_t> parse_cfs_quota(std::string_view quota, std::string_view period) {
  const auto q = whole_number(quota);
  const auto p = whole_number(period);
  if (!q || !p) return std::nullopt;
  return quota_cpus(*q, *p);
}

CgroupPaths parse_proc_cgroup(std::string_view text) {
  CgroupPaths paths;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline must be removed by its size: npos + 1 wraps to 0, which would
    // remove nothing and loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The path is the rest of the line: it may hold colons of its own.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view hierarchy = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (hierarchy == "0" && controllers.empty()) {
      paths.unified = path;
      continue;
    }
    // Whole names are compared, so "cpuset" does not count as "cpu". The line "4:cpu,cpuacct:/a"
    // sets paths.cpu to "/a".
    while (!controllers.empty()) {
      const std::size_t comma = controllers.find(',');
      if (controllers.substr(0, comma) == "cpu") paths.cpu = path;
      controllers.remove_prefix(comma == std::string_view::npos ? controllers.size() : comma + 1);
    }
  }
  return paths;
}

std::vector<std::string> cgroup_dirs(std::string_view mount, std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    // A cgroup outside the namespace's root shows as "/.."; nothing below the
    // mount is ours then.
    if (part == "..") return {};
    // Leading, doubled and trailing slashes make empty parts; the path "/" therefore yields the
    // mount alone.
    if (!part.empty() && part != ".") parts.emplace_back(part);
  }
  std::vector<std::string> dirs;
  std::string dir(mount);
  dirs.push_back(dir);
  for (const std::string& part : parts) {
    dir += '/';
    dir += part;
    dirs.push_back(dir);
  }
  // Built from the root down, as each directory extends the last: "/m" with "/a/b" gives "/m",
  // "/m/a", "/m/a/b", then the reverse.
  std::ranges::reverse(dirs);
  return dirs;
}

}  // namespace net

std::size_t usable_cpus() {
  const std::size_t affinity = net::affinity_cpus().value_or(std::thread::hardware_concurrency());
  const std::size_t limit = net::cgroup_limit().value_or(affinity);
  // hardware_concurrency may return 0 when it cannot tell, which the lower bound of 1 covers.
  return std::max<std::size_t>(1, std::min(affinity, limit));
}

}  // namespace mqtt
