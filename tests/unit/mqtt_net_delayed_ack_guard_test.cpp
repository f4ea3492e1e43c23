// The guard's copy of what a Linux receiver learns from our segment lengths:
// which segments it would acknowledge only on its timer, and how a write is
// shortened so that none is.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "mqtt/net/delayed_ack_guard.hpp"

namespace mqtt::net {
namespace {

struct Sequence {
  std::string name;
  std::vector<std::size_t> segments;
  // Per segment: whether the receiver holds its acknowledgement.
  std::vector<bool> waits;
};

class DelayedAckGuardSequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(DelayedAckGuardSequences, FollowsTheReceiversEstimate) {
  const Sequence& s = GetParam();
  DelayedAckGuard guard;
  for (std::size_t i = 0; i < s.segments.size(); ++i) {
    EXPECT_EQ(guard.would_wait(s.segments[i]), s.waits[i]) << "segment " << i << " of " << s.segments[i] << " B";
    guard.sent(s.segments[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DelayedAckGuardSequences,
    ::testing::Values(
        // A window read as 100 + 64 + 64 messages of 85 bytes: the second 64
        // is as long as the first and shorter than the longest.
        Sequence{"window_split_in_equal_reads", {8500, 5440, 5440}, {false, false, true}},
        // Each as long as the longest so far: full-sized and pushed.
        Sequence{"equal_at_the_top", {1090, 1090, 1090}, {false, false, false}},
        // A segment at or above the estimate resets the comparison.
        Sequence{"longer_one_between", {8500, 5440, 8500, 5440}, {false, false, false, false}},
        // Below 524 bytes lengths are not compared.
        Sequence{"small_ones", {8500, 400, 400, 523, 523}, {false, false, false, false, false}},
        // After a pair the receiver's estimate is that length, so a third
        // of it counts as full-sized and pushed.
        Sequence{"after_a_pair", {8500, 600, 600, 600, 600}, {false, false, true, false, false}},
        // A small segment between two equal ones breaks the pair.
        Sequence{"broken_by_a_small_one", {8500, 600, 87, 600}, {false, false, false, false}}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return info.param.name; });

TEST(DelayedAckGuard, ShortensOnlyTheWriteThatWouldWait) {
  DelayedAckGuard guard;
  guard.sent(8500);
  guard.sent(5440);
  EXPECT_EQ(guard.allowed(5440), 5439u);
  EXPECT_EQ(guard.allowed(5441), 5441u);
  guard.sent(5439);
  // The byte held back goes next, then the same length again is fine.
  EXPECT_EQ(guard.allowed(1), 1u);
  guard.sent(1);
  EXPECT_EQ(guard.allowed(5440), 5440u);
}

}  // namespace
}  // namespace mqtt::net
