// The overload gauge: reading the kernel's CPU counters and deciding when a
// host counts as overloaded.

#include <gtest/gtest.h>

#include "mqtt/engine/cpu_monitor.hpp"

namespace mqtt::engine {
namespace {

TEST(CpuMonitor, ParsesTheAggregateLine) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  auto times = parse_cpu_line("cpu  100 5 50 800 40 3 2 0 7 0");
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->total, 1000u);
  EXPECT_EQ(times->busy, 160u);  // idle and iowait are not busy; guest is inside user

  EXPECT_FALSE(parse_cpu_line("cpu0 1 2 3 4").has_value());
  EXPECT_FALSE(parse_cpu_line("intr 12345").has_value());
  EXPECT_FALSE(parse_cpu_line("cpu  x").has_value());
}

TEST(CpuMonitor, BusyShareOfAnInterval) {
  EXPECT_DOUBLE_EQ(busy_share({100, 1000}, {190, 1100}), 0.9);
  EXPECT_DOUBLE_EQ(busy_share({100, 1000}, {100, 1000}), 0.0);
}

TEST(CpuMonitor, ReadsTheRunQueueAndTheCores) {
  auto reading = parse_proc_stat(
      "cpu  100 5 50 800 40 3 2 0 7 0\n"
      "cpu0 50 2 25 400 20 1 1 0 3 0\n"
      "cpu1 50 3 25 400 20 2 1 0 4 0\n"
      "intr 12345 0 0\n"
      "procs_running 5\n"
      "procs_blocked 0\n");
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->times.total, 1000u);
  EXPECT_EQ(reading->runnable, 5u);
  EXPECT_EQ(reading->cores, 2u);
  EXPECT_FALSE(parse_proc_stat("procs_running 5\n").has_value());
}

TEST(CpuMonitor, OverloadedOnlyAfterEnoughBusyAndQueuedSamplesInARow) {
  constexpr unsigned cores = 2;
  constexpr unsigned queued = 5;  // more than two per core
  LoadGauge gauge(0.9, 2.0, 3);
  EXPECT_FALSE(gauge.record(0.95, queued, cores));
  EXPECT_FALSE(gauge.record(0.99, queued, cores));
  EXPECT_FALSE(gauge.record(0.5, queued, cores)) << "a quiet sample starts the count again";
  EXPECT_FALSE(gauge.record(0.9, queued, cores));
  EXPECT_FALSE(gauge.record(0.9, queued, cores));
  EXPECT_TRUE(gauge.record(0.9, queued, cores));
  EXPECT_TRUE(gauge.record(1.0, queued, cores));
  EXPECT_FALSE(gauge.record(0.2, queued, cores));
}

TEST(CpuMonitor, AFullyUsedHostThatKeepsUpIsNotOverloaded) {
  LoadGauge gauge(0.9, 2.0, 3);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(gauge.record(1.0, 4, 2)) << "two tasks per core may run at full speed";
  }
  EXPECT_FALSE(gauge.record(1.0, 5, 2));
  EXPECT_FALSE(gauge.record(1.0, 5, 2));
  EXPECT_TRUE(gauge.record(1.0, 5, 2));
}

}  // namespace
}  // namespace mqtt::engine
