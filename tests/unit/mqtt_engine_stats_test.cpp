/*
 * Checks that counts added by many threads come together in one snapshot, and that connection
 * numbers are read from gauges the listeners own. Workers add known amounts and are joined before
 * the snapshot is taken, so the expected totals are exact. The gauges are shared atomics: a
 * snapshot reads their current value and leaves out those whose last owner has gone.
 */
#include "mqtt/engine/stats.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mqtt {
namespace {

// Counts added on many threads at once, more threads than there are slots,
// all reach the snapshot.
TEST(EngineStats, SnapshotSumsWhatEveryThreadCounted) {
  Stats stats;
  constexpr int threads = 24;
  constexpr int rounds = 10'000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&stats, t] {
      for (int i = 0; i < rounds; ++i) {
        stats.received(static_cast<codec::QoS>(i % 3));
        stats.sent(codec::QoS::at_least_once);
        stats.bytes_received(3);
        stats.bytes_sent(t);
      }
      stats.connect(ConnectResult::overloaded);
      stats.dropped(DropReason::expired, 2);
    });
  }
  for (std::thread& worker : workers) worker.join();

  const StatsSnapshot s = stats.snapshot();
  // The integer division gives 3,333 full rounds per thread, so 24 * 3,333 = 79,992 for each QoS.
  const std::uint64_t per_qos = threads * (rounds / 3);
  EXPECT_EQ(s.received_by_qos[0], per_qos + threads);  // 10'000 % 3 == 1: one more at QoS 0
  EXPECT_EQ(s.received_by_qos[1], per_qos);
  EXPECT_EQ(s.received_by_qos[2], per_qos);
  EXPECT_EQ(s.sent_by_qos[1], std::uint64_t{threads} * rounds);
  EXPECT_EQ(s.bytes_received, std::uint64_t{threads} * rounds * 3);
  // Thread t adds t bytes per round, and 0 + 1 + ... + 23 = 276, which makes 2,760,000 in all.
  EXPECT_EQ(s.bytes_sent, std::uint64_t{rounds} * (threads * (threads - 1) / 2));
  EXPECT_EQ(s.connects[static_cast<std::size_t>(ConnectResult::overloaded)], std::uint64_t{threads});
  EXPECT_EQ(s.connects[static_cast<std::size_t>(ConnectResult::accepted)], 0u);
  EXPECT_EQ(s.dropped[static_cast<std::size_t>(DropReason::expired)], std::uint64_t{threads} * 2);
}

TEST(EngineStats, ListenersCountWhileTheirGaugeLives) {
  Stats stats;
  auto tcp = std::make_shared<std::atomic<std::size_t>>(3);
  auto ws = std::make_shared<std::atomic<std::size_t>>(0);
  stats.add_listener("external/tcp", tcp);
  stats.add_listener("external/ws", ws);
  // Changed after registration, so the 5 below proves that the value is read at snapshot time.
  ws->store(5);
  auto s = stats.snapshot();
  ASSERT_EQ(s.connections.size(), 2u);
  EXPECT_EQ(s.connections[0], (std::pair<std::string, std::size_t>{"external/tcp", 3}));
  EXPECT_EQ(s.connections[1], (std::pair<std::string, std::size_t>{"external/ws", 5}));

  tcp.reset();  // the listener and its last connection are gone
  s = stats.snapshot();
  ASSERT_EQ(s.connections.size(), 1u);
  EXPECT_EQ(s.connections[0].first, "external/ws");
}

}  // namespace
}  // namespace mqtt
