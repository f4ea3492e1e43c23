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

TEST(CpuMonitor, OverloadedOnlyAfterEnoughBusySamplesInARow) {
  LoadGauge gauge(0.9, 3);
  EXPECT_FALSE(gauge.record(0.95));
  EXPECT_FALSE(gauge.record(0.99));
  EXPECT_FALSE(gauge.record(0.5)) << "a quiet sample starts the count again";
  EXPECT_FALSE(gauge.record(0.9));
  EXPECT_FALSE(gauge.record(0.9));
  EXPECT_TRUE(gauge.record(0.9));
  EXPECT_TRUE(gauge.record(1.0));
  EXPECT_FALSE(gauge.record(0.2));
}

}  // namespace
}  // namespace mqtt::engine
