// Pending login challenges: kept apart per user and address, and expired
// ones swept out without their key being asked for again.
#include <gtest/gtest.h>

#include "state.hpp"

namespace zarnic {
namespace {

boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

Challenge nonce(std::uint8_t byte, std::uint64_t expiry) { return {std::vector<std::uint8_t>(32, byte), expiry}; }

TEST(PendingChallenges, OneAddressNeverReplacesOrTakesAnothersChallenge) {
  PendingChallenges challenges;
  challenges.put({"u1", ip("192.0.2.1")}, nonce(1, 160), 100);
  challenges.put({"u1", ip("192.0.2.2")}, nonce(2, 160), 100);
  challenges.put({"u1", ip("192.0.2.2")}, nonce(3, 160), 100);
  EXPECT_EQ(challenges.size(), 2u);

  EXPECT_EQ(challenges.take({"u1", ip("192.0.2.2")}), nonce(3, 160)) << "the same address replaces its own";
  EXPECT_EQ(challenges.take({"u1", ip("192.0.2.2")}), std::nullopt) << "and a take uses it up";
  EXPECT_EQ(challenges.take({"u2", ip("192.0.2.1")}), std::nullopt);
  EXPECT_EQ(challenges.take({"u1", ip("192.0.2.1")}), nonce(1, 160));
}

TEST(PendingChallenges, ExpiredChallengesOfOtherUsersAreSweptOut) {
  PendingChallenges challenges;
  const auto asker = ip("192.0.2.9");
  for (int user = 0; user < 100; ++user) challenges.put({"user" + std::to_string(user), asker}, nonce(1, 160), 100);
  challenges.put({"fresh", asker}, nonce(2, 200), 140);
  EXPECT_EQ(challenges.size(), 101u) << "no sweep before the interval is over";

  const std::uint64_t later = 100 + PendingChallenges::sweep_interval_seconds + 1;
  challenges.put({"late", asker}, nonce(3, later + 60), later);
  EXPECT_EQ(challenges.size(), 2u) << "only the unexpired ones are left";
  EXPECT_EQ(challenges.take({"fresh", asker}), nonce(2, 200));
  EXPECT_EQ(challenges.take({"late", asker}), nonce(3, later + 60));
}

}  // namespace
}  // namespace zarnic
