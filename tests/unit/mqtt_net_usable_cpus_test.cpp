// The CPUs the process may use: the cgroup quota files and /proc/self/cgroup
// as the kernel writes them, and what the running process gets.

#include <gtest/gtest.h>

#include <sched.h>

#include "mqtt/net/usable_cpus.hpp"

namespace mqtt::net {
namespace {

constexpr std::optional<std::size_t> none = std::nullopt;

TEST(UsableCpus, CgroupV2CpuMax) {
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"max 100000\n", none},
      {"max\n", none},
      {"100000 100000\n", 1},
      {"150000 100000\n", 2},  // 1.5 CPUs of time still runs on two at once
      {"200000 100000\n", 2},
      {"50000 100000\n", 1},  // below one CPU: still one thread
      {"1000 100000", 1},
      {"400000 50000\n", 8},
      {"  300000   100000  \n", 3},
      {"", none},
      {"100000\n", none},
      {"abc 100000\n", none},
      {"100000 0\n", none},
      {"100000 100000 7\n", none},
  };
  for (const auto& [text, cpus] : cases) EXPECT_EQ(parse_cpu_max(text), cpus) << '"' << text << '"';
}

TEST(UsableCpus, CgroupV1QuotaAndPeriod) {
  const std::tuple<std::string_view, std::string_view, std::optional<std::size_t>> cases[] = {
      {"-1\n", "100000\n", none},
      {"100000\n", "100000\n", 1},
      {"150000\n", "100000\n", 2},
      {"250000\n", "100000\n", 3},
      {"20000\n", "100000\n", 1},
      {"", "100000\n", none},
      {"100000\n", "", none},
      {"lots\n", "100000\n", none},
      {"100000\n", "0\n", none},
  };
  for (const auto& [quota, period, cpus] : cases) {
    EXPECT_EQ(parse_cfs_quota(quota, period), cpus) << '"' << quota << "\" / \"" << period << '"';
  }
}

TEST(UsableCpus, ProcSelfCgroup) {
  struct Case {
    std::string_view text;
    std::optional<std::string> unified;
    std::optional<std::string> cpu;
  };
  const Case cases[] = {
      {"0::/system.slice/zarnic.service\n", "/system.slice/zarnic.service", std::nullopt},
      {"0::/\n", "/", std::nullopt},
      // cgroup v1 with cpu and cpuacct in one hierarchy, next to the unified one.
      {"12:cpuset:/\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n0::/docker/abc\n", "/docker/abc",
       "/docker/abc"},
      {"3:cpuacct,cpu:/limited\n", std::nullopt, "/limited"},
      // cpuset and cpuacct are other controllers.
      {"3:cpuset:/a\n2:cpuacct:/b\n", std::nullopt, std::nullopt},
      {"0::/odd:name\n", "/odd:name", std::nullopt},
      {"1:name=systemd:/user.slice\ngarbage\n\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CgroupPaths paths = parse_proc_cgroup(c.text);
    EXPECT_EQ(paths.unified, c.unified);
    EXPECT_EQ(paths.cpu, c.cpu);
  }
}

TEST(UsableCpus, CgroupDirectoriesUpToTheMount) {
  using Dirs = std::vector<std::string>;
  EXPECT_EQ(cgroup_dirs("/sys/fs/cgroup", "/"), Dirs{"/sys/fs/cgroup"});
  EXPECT_EQ(cgroup_dirs("/sys/fs/cgroup", "/system.slice/zarnic.service"),
            (Dirs{"/sys/fs/cgroup/system.slice/zarnic.service", "/sys/fs/cgroup/system.slice", "/sys/fs/cgroup"}));
  EXPECT_EQ(cgroup_dirs("/m", "/a//b/"), (Dirs{"/m/a/b", "/m/a", "/m"}));
  EXPECT_EQ(cgroup_dirs("/m", "/../other"), Dirs{});
}

// The affinity mask bounds the count (a quota can only lower it further):
// pinned to one CPU, as `taskset -c 0` pins, the process may use one.
TEST(UsableCpus, PinnedToOneCpuTheProcessGetsOne) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_GE(usable_cpus(), 1u);
  EXPECT_LE(usable_cpus(), static_cast<std::size_t>(CPU_COUNT(&all)));

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t pinned = usable_cpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace mqtt::net
