// The pure parts of the HTTP limits: whose address a request counts
// against, and the token buckets that count it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/http/client_address.hpp"
#include "api/http/rate_limit.hpp"

namespace zarnic::api::http {
namespace {

using namespace std::chrono_literals;

Address ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(TrustedProxies, ParsesAddressListsAndNamesTheBadEntry) {
  const auto proxies = TrustedProxies::parse(" 10.0.0.1, ,::1,10.0.0.1 ,");
  ASSERT_TRUE(proxies.has_value());
  EXPECT_TRUE(proxies->contains(ip("10.0.0.1")));
  EXPECT_TRUE(proxies->contains(ip("::ffff:10.0.0.1"))) << "a dual-stack listener's form of the same proxy";
  EXPECT_TRUE(proxies->contains(ip("::1")));
  EXPECT_FALSE(proxies->contains(ip("10.0.0.2")));

  EXPECT_TRUE(TrustedProxies::parse("")->empty());
  EXPECT_EQ(TrustedProxies::parse("10.0.0.1,proxy.local").error(), "not an IP address: \"proxy.local\"");
  EXPECT_EQ(TrustedProxies::parse("10.0.0.1:80").error(), "not an IP address: \"10.0.0.1:80\"");
}

TEST(ClientAddress, BelievesForwardedForOnlyFromTrustedProxiesAndOnlyTheirPart) {
  const TrustedProxies trusted = *TrustedProxies::parse("10.0.0.1,10.0.0.2,::1");
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::string_view> forwarded_for;
    const char* client;
  };
  const Case cases[] = {
      {"untrusted peer: header ignored", "192.0.2.9", {"198.51.100.1"}, "192.0.2.9"},
      {"untrusted peer, mapped form", "::ffff:192.0.2.9", {}, "192.0.2.9"},
      {"trusted peer without header", "10.0.0.1", {}, "10.0.0.1"},
      {"trusted peer, empty header", "10.0.0.1", {" , "}, "10.0.0.1"},
      {"one hop", "10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"mapped trusted peer", "::ffff:10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"right-most untrusted entry wins", "10.0.0.1", {"203.0.113.7, 198.51.100.1"}, "198.51.100.1"},
      {"trusted hops are skipped", "10.0.0.1", {"203.0.113.7, 198.51.100.1, 10.0.0.2"}, "198.51.100.1"},
      {"spoofed left part is never read", "10.0.0.1", {"garbage, 10.0.0.2, 198.51.100.1"}, "198.51.100.1"},
      {"several fields are one list", "10.0.0.1", {"203.0.113.7", "198.51.100.1, 10.0.0.2"}, "198.51.100.1"},
      {"all trusted: the left-most", "10.0.0.1", {"10.0.0.2, ::1"}, "10.0.0.2"},
      {"IPv6 client", "::1", {"2001:db8::5"}, "2001:db8::5"},
      {"mapped client", "10.0.0.1", {"::ffff:198.51.100.1"}, "198.51.100.1"},
      {"malformed right-most entry", "10.0.0.1", {"198.51.100.1, unknown"}, "10.0.0.1"},
      {"entry with a port", "10.0.0.1", {"198.51.100.1:4711"}, "10.0.0.1"},
      {"bracketed entry", "10.0.0.1", {"[2001:db8::5]"}, "10.0.0.1"},
      {"malformed after trusted hop", "10.0.0.1", {"x y, 10.0.0.2"}, "10.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_address(ip(c.peer), c.forwarded_for, trusted), ip(c.client)) << c.name;
  }
  EXPECT_EQ(client_address(ip("10.0.0.1"), {"198.51.100.1"}, TrustedProxies{}), ip("10.0.0.1"))
      << "no proxies trusted";
}

TEST(TokenBucket, GivesTheBurstThenRefillsAtTheRate) {
  const RateSettings settings{.per_second = 4, .burst = 3};
  const RateClock::time_point start{};
  TokenBucket bucket(settings, start);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bucket.take(settings, start), 0ns) << "burst " << i;
  EXPECT_EQ(bucket.take(settings, start), 250ms) << "one token takes a quarter second";
  EXPECT_EQ(bucket.take(settings, start + 125ms), 125ms) << "the refused request took nothing";
  EXPECT_EQ(bucket.take(settings, start + 250ms), 0ns);
  EXPECT_EQ(bucket.take(settings, start + 250ms), 250ms);
  EXPECT_EQ(bucket.take(settings, start + 100ms), 250ms) << "time going backwards adds nothing";

  EXPECT_FALSE(bucket.full(settings, start + 500ms));
  EXPECT_TRUE(bucket.full(settings, start + 1s)) << "3 tokens at 4/s";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bucket.take(settings, start + 10s), 0ns) << "never more than the burst";
  EXPECT_GT(bucket.take(settings, start + 10s), 0ns);
}

TEST(RateLimiter, KeepsABucketPerAddressAndForgetsFullOnes) {
  RateLimiter limiter(RateSettings{.per_second = 1, .burst = 2}, 3);
  const RateClock::time_point start = RateClock::now();
  EXPECT_EQ(limiter.take(ip("192.0.2.1"), start), 0ns);
  EXPECT_EQ(limiter.take(ip("192.0.2.1"), start), 0ns);
  EXPECT_EQ(limiter.take(ip("192.0.2.1"), start), 1s);
  EXPECT_EQ(limiter.take(ip("192.0.2.2"), start), 0ns) << "another address has its own bucket";

  // A crowd of new addresses never grows the table past its bound.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(limiter.take(ip(("198.51.100." + std::to_string(i)).c_str()), start), 0ns);
  }
  EXPECT_LE(limiter.size(), 3u);

  // Once they are full again, buckets are dropped at the next sweep.
  EXPECT_EQ(limiter.take(ip("192.0.2.1"), start + 1h), 0ns);
  EXPECT_EQ(limiter.size(), 1u);
}

TEST(RetryAfter, IsWholeSecondsRoundedUpAndAtLeastOne) {
  EXPECT_EQ(retry_after_seconds(1ns), 1u);
  EXPECT_EQ(retry_after_seconds(1s), 1u);
  EXPECT_EQ(retry_after_seconds(1001ms), 2u);
  EXPECT_EQ(retry_after_seconds(0ns), 1u);
}

}  // namespace
}  // namespace zarnic::api::http
