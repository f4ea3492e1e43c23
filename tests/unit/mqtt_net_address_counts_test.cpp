// The per-address counts a listener keeps: caps on connections and on those
// in handshake, both forms of an IPv4 address counted as one, and no entry
// left behind once an address's connections have ended. And the throttle
// that keeps a flood of refusals to a few log lines.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mqtt/net/address_counts.hpp"
#include "mqtt/net/log_throttle.hpp"

namespace mqtt::net {
namespace {

using Admission = AddressCounts::Admission;

AddressKey key(const char* text) { return address_key(boost::asio::ip::make_address(text)); }

TEST(AddressKey, CountsAnIpv4AddressAndItsMappedFormAsOne) {
  EXPECT_EQ(key("192.0.2.7"), key("::ffff:192.0.2.7"));
  EXPECT_NE(key("192.0.2.7"), key("192.0.2.8"));
  EXPECT_NE(key("192.0.2.7"), key("::192.0.2.7"));  // IPv4-compatible, not mapped
  EXPECT_NE(key("2001:db8::1"), key("2001:db8::2"));
}

TEST(AddressCounts, CapsHandshakesPerAddressAndFreesASlotWhenOneEnds) {
  AddressCounts counts({.connections = 0, .handshaking = 3});
  const AddressKey a = key("10.0.0.1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(counts.admit(a), Admission::admitted);
  EXPECT_EQ(counts.admit(a), Admission::too_many_handshaking);
  EXPECT_EQ(counts.admit(key("::ffff:10.0.0.1")), Admission::too_many_handshaking);
  EXPECT_EQ(counts.admit(key("10.0.0.2")), Admission::admitted);  // another address is not held up

  counts.end_handshake(a);  // admitted: still open, no longer handshaking
  EXPECT_EQ(counts.admit(a), Admission::admitted);
  EXPECT_EQ(counts.admit(a), Admission::too_many_handshaking);
  counts.leave(a, true);  // one in handshake gave up
  EXPECT_EQ(counts.admit(a), Admission::admitted);
  EXPECT_EQ(counts.counts(a).connections, 4u);
  EXPECT_EQ(counts.counts(a).handshaking, 3u);
}

TEST(AddressCounts, CapsConnectionsPerAddressWhateverTheirPhase) {
  AddressCounts counts({.connections = 2, .handshaking = 0});
  const AddressKey a = key("2001:db8::5");
  EXPECT_EQ(counts.admit(a), Admission::admitted);
  counts.end_handshake(a);
  EXPECT_EQ(counts.admit(a), Admission::admitted);
  EXPECT_EQ(counts.admit(a), Admission::too_many_connections);
  counts.leave(a, false);
  EXPECT_EQ(counts.admit(a), Admission::admitted);
}

TEST(AddressCounts, ConnectionCapIsLookedAtFirst) {
  AddressCounts counts({.connections = 1, .handshaking = 1});
  const AddressKey a = key("10.0.0.1");
  EXPECT_EQ(counts.admit(a), Admission::admitted);
  EXPECT_EQ(counts.admit(a), Admission::too_many_connections);
}

TEST(AddressCounts, EnabledOnlyWithACap) {
  EXPECT_FALSE(AddressCounts({.connections = 0, .handshaking = 0}).enabled());
  EXPECT_TRUE(AddressCounts({.connections = 1, .handshaking = 0}).enabled());
  EXPECT_TRUE(AddressCounts({.connections = 0, .handshaking = 1}).enabled());
}

TEST(AddressCounts, LeavesNoEntryBehindAfterRefusalsAndEnds) {
  AddressCounts counts({.connections = 5, .handshaking = 2});
  std::vector<AddressKey> addresses;
  for (int i = 0; i < 1000; ++i) {
    addresses.push_back(address_key(boost::asio::ip::address_v4(0x0A000000u + static_cast<unsigned>(i))));
  }
  for (const AddressKey& a : addresses) {
    ASSERT_EQ(counts.admit(a), Admission::admitted);
    ASSERT_EQ(counts.admit(a), Admission::admitted);
    ASSERT_EQ(counts.admit(a), Admission::too_many_handshaking);
    counts.end_handshake(a);
  }
  EXPECT_EQ(counts.addresses(), addresses.size());
  for (const AddressKey& a : addresses) {
    counts.leave(a, false);
    counts.leave(a, true);
  }
  EXPECT_EQ(counts.addresses(), 0u);
}

TEST(AddressCounts, CountsStayExactUnderConcurrentAdmitsAndLeaves) {
  // The accept path admits while the connections' loops give counts back.
  AddressCounts counts({.connections = 0, .handshaking = 1'000'000});
  const std::vector<AddressKey> addresses = {key("10.0.0.1"), key("10.0.0.2"), key("2001:db8::1")};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i) {
        const AddressKey& a = addresses[static_cast<std::size_t>(i) % addresses.size()];
        ASSERT_EQ(counts.admit(a), Admission::admitted);
        if (i % 2 == 0) counts.end_handshake(a);
        counts.leave(a, i % 2 != 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counts.addresses(), 0u);
}

TEST(LogThrottle, LogsTheFirstThenOnePerIntervalWithTheCountHeldBack) {
  using Clock = LogThrottle::Clock;
  LogThrottle throttle(std::chrono::seconds(1));
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(throttle.admit(t0), 0u);
  for (int i = 1; i <= 500; ++i) EXPECT_FALSE(throttle.admit(t0 + std::chrono::milliseconds(i)));
  EXPECT_EQ(throttle.admit(t0 + std::chrono::milliseconds(1000)), 500u);
  EXPECT_FALSE(throttle.admit(t0 + std::chrono::milliseconds(1500)));
  EXPECT_EQ(throttle.admit(t0 + std::chrono::seconds(60)), 1u);  // a later flood starts with a line
}

}  // namespace
}  // namespace mqtt::net
