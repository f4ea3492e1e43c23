#pragma once
// How many CPUs the process may use, counted the way `nproc` and Go's runtime
// count them: the CPUs of its affinity mask (`taskset`, cpusets), fewer when a
// cgroup CPU quota (a container's `--cpus`, systemd's CPUQuota) grants less
// time than that. Thread pools sized by it do not take turns on the same
// core.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mqtt {

// The CPUs this process may use now; at least 1. A cgroup file that is missing
// or unreadable sets no limit; an affinity mask that cannot be read counts
// every CPU of the machine. Reads procfs and sysfs on each call; thread-safe.
std::size_t usable_cpus();

}  // namespace mqtt

namespace mqtt::net {

// The CPUs that `quota` microseconds of run time in every `period` amount
// to, rounded up, at least 1; nullopt (no limit) for a negative quota, the
// cgroup v1 spelling of none, or a period that is not positive.
std::optional<std::size_t> quota_cpus(std::int64_t quota, std::int64_t period);

// The limit a cgroup v2 `cpu.max` text ("$QUOTA $PERIOD") sets: "max 100000"
// none, "150000 100000" 2. Text of another shape sets none.
std::optional<std::size_t> parse_cpu_max(std::string_view text);

// The limit a cgroup v1 pair of `cpu.cfs_quota_us` and `cpu.cfs_period_us`
// texts sets: a quota of -1 none. Text of another shape sets none.
std::optional<std::size_t> parse_cfs_quota(std::string_view quota, std::string_view period);

// The process's cgroups as /proc/self/cgroup lists them
// ("hierarchy:controllers:path" lines): the cgroup v2 one (hierarchy 0, no
// controllers) and the cgroup v1 one of the `cpu` controller, each when listed.
struct CgroupPaths {
  std::optional<std::string> unified;
  std::optional<std::string> cpu;
};
CgroupPaths parse_proc_cgroup(std::string_view text);

// The directories of the cgroup at `path` and of those above it, up to the
// hierarchy's root mounted at `mount`, deepest first: a quota on any of them
// bounds the process. Without a cgroup namespace a container sees its own
// cgroup at the mount's root while /proc/self/cgroup names the host's path,
// which does not exist below the mount; going up reaches the root then.
std::vector<std::string> cgroup_dirs(std::string_view mount, std::string_view path);

}  // namespace mqtt::net
