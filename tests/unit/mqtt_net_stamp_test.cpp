// Stamps keep a moment in 32 bits of milliseconds; reading one back against a
// later now must give the moment (to the millisecond) however the 32 bits
// wrapped in between.

#include <gtest/gtest.h>

#include "mqtt/net/stamp.hpp"

namespace mqtt::net {
namespace {

using engine::Clock;
using std::chrono::milliseconds;

TEST(Stamp, ReadsBackTheMomentAcrossTheWrap) {
  constexpr std::int64_t wrap = std::int64_t{1} << 32;
  const Clock::duration sub_ms = std::chrono::microseconds(250);
  struct Case {
    std::int64_t moment_ms;
    milliseconds age;
  };
  const Case cases[] = {
      {1'000, milliseconds(0)},
      {1'000, milliseconds(1'500)},
      {wrap - 5, milliseconds(10)},                  // the 32 bits wrap in between
      {3 * wrap + 7, milliseconds(90'000)},          // a keep-alive later
      {wrap - 1, std::chrono::hours(24 * 30)},       // a month old
  };
  for (const Case& c : cases) {
    const Clock::time_point moment = Clock::time_point(milliseconds(c.moment_ms)) + sub_ms;
    const Stamp stamp(moment);
    EXPECT_EQ(stamp.at(moment + c.age), moment - sub_ms) << c.moment_ms << " + " << c.age.count();
  }
}

}  // namespace
}  // namespace mqtt::net
