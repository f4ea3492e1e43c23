// The timer wheel: entries fire at the first tick at or after their deadline
// and never early, move when rescheduled, stay silent when cancelled, and
// wait through whole turns for deadlines beyond one turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "mqtt/engine/timer_wheel.hpp"

namespace mqtt::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto tick = 100ms;
constexpr std::size_t slots = 8;  // one turn: 800 ms

struct Wheel {
  Clock::time_point origin = Clock::now();
  TimerWheel wheel{tick, slots, origin};
  std::array<TimerWheel::Entry, 4> entries;

  // The indexes of the entries due at origin + `at`.
  std::vector<std::size_t> advance(Clock::duration at) {
    std::vector<std::size_t> fired;
    wheel.advance(origin + at, [&](TimerWheel::Entry& e) { fired.push_back(index_of(e)); });
    std::sort(fired.begin(), fired.end());
    return fired;
  }

  std::size_t index_of(const TimerWheel::Entry& e) const { return static_cast<std::size_t>(&e - entries.data()); }
};

TEST(TimerWheel, FiresAtTheFirstTickAtOrAfterTheDeadlineAndNeverEarly) {
  struct Case {
    Clock::duration deadline;
    Clock::duration silent_until;  // advancing to here fires nothing
    Clock::duration fires_by;
  };
  const Case cases[] = {
      {100ms, 99ms, 100ms},     // on a tick
      {150ms, 199ms, 200ms},    // between ticks: rounded up
      {0ms, 0ms, 100ms},        // already due: the next tick, not at once
      {-5s, 0ms, 100ms},        // long past: likewise
      {2350ms, 2399ms, 2400ms}, // three turns away
  };
  for (const Case& c : cases) {
    Wheel w;
    w.wheel.schedule(w.entries[0], w.origin + c.deadline);
    EXPECT_TRUE(w.advance(c.silent_until).empty()) << c.deadline.count();
    EXPECT_EQ(w.advance(c.fires_by), std::vector<std::size_t>{0}) << c.deadline.count();
    EXPECT_FALSE(w.entries[0].scheduled());
    EXPECT_TRUE(w.wheel.empty());
  }
}

TEST(TimerWheel, EntriesOfOneSlotFireOnlyOnTheirTurn) {
  Wheel w;
  // Same slot (8 ticks apart), one turn apart.
  w.wheel.schedule(w.entries[0], w.origin + 300ms);
  w.wheel.schedule(w.entries[1], w.origin + 1100ms);
  w.wheel.schedule(w.entries[2], w.origin + 300ms);
  EXPECT_EQ(w.advance(300ms), (std::vector<std::size_t>{0, 2}));
  EXPECT_TRUE(w.advance(1099ms).empty());
  EXPECT_EQ(w.advance(1100ms), std::vector<std::size_t>{1});
}

TEST(TimerWheel, AJumpOverManyTurnsFiresEverythingDue) {
  Wheel w;
  w.wheel.schedule(w.entries[0], w.origin + 100ms);
  w.wheel.schedule(w.entries[1], w.origin + 5s);
  w.wheel.schedule(w.entries[2], w.origin + 20s);
  EXPECT_EQ(w.advance(10s), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(w.wheel.size(), 1u);
  EXPECT_EQ(w.advance(20s), std::vector<std::size_t>{2});
}

TEST(TimerWheel, RescheduleMovesAndCancelSilences) {
  Wheel w;
  w.wheel.schedule(w.entries[0], w.origin + 200ms);
  w.wheel.schedule(w.entries[0], w.origin + 600ms);  // later
  w.wheel.schedule(w.entries[1], w.origin + 600ms);
  w.wheel.schedule(w.entries[1], w.origin + 100ms);  // sooner
  w.wheel.schedule(w.entries[2], w.origin + 300ms);
  w.wheel.cancel(w.entries[2]);
  w.wheel.cancel(w.entries[2]);  // twice: harmless
  w.wheel.cancel(w.entries[3]);  // never scheduled: harmless
  EXPECT_EQ(w.wheel.size(), 2u);
  EXPECT_EQ(w.advance(500ms), std::vector<std::size_t>{1});
  EXPECT_EQ(w.advance(600ms), std::vector<std::size_t>{0});
  EXPECT_TRUE(w.wheel.empty());
}

TEST(TimerWheel, AnEntryRescheduledWhileFiringWaitsForItsNewDeadline) {
  Wheel w;
  w.wheel.schedule(w.entries[0], w.origin + 100ms);
  w.wheel.schedule(w.entries[1], w.origin + 100ms);
  int fired = 0;
  // Back into the same slot one turn later, and into the next tick.
  w.wheel.advance(w.origin + 100ms, [&](TimerWheel::Entry& e) {
    ++fired;
    w.wheel.schedule(e, w.origin + (w.index_of(e) == 0 ? 900ms : 200ms));
  });
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(w.advance(200ms), std::vector<std::size_t>{1});
  EXPECT_TRUE(w.advance(899ms).empty());
  EXPECT_EQ(w.advance(900ms), std::vector<std::size_t>{0});
}

TEST(TimerWheel, NextTickFollowsTheLastAdvance) {
  Wheel w;
  EXPECT_EQ(w.wheel.next_tick(), w.origin + 100ms);
  w.advance(250ms);
  EXPECT_EQ(w.wheel.next_tick(), w.origin + 300ms);
  // A deadline at time_point::max stays far away without overflowing.
  w.wheel.schedule(w.entries[0], Clock::time_point::max());
  EXPECT_TRUE(w.advance(1h).empty());
  EXPECT_TRUE(w.entries[0].scheduled());
}

}  // namespace
}  // namespace mqtt::engine
