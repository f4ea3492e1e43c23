// A connection's time-outs on a made-up clock: which deadline has passed and
// when the watchdog looks again.

#include <gtest/gtest.h>

#include "mqtt/net/deadlines.hpp"

namespace mqtt::net {
namespace {

using engine::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed instant, so the offsets below are exact and no test reads the real clock.
const Clock::time_point t0 = Clock::time_point(seconds(1000));

// The three limits differ, so the offset found in `next` tells which of them set it.
ListenerSettings timeouts() {
  ListenerSettings s;
  s.handshake_timeout = seconds(10);
  s.idle_timeout = seconds(30);
  s.send_timeout = seconds(5);
  return s;
}

// Fills the five times by position; a test then moves just the one it is about.
ConnectionTimes all_at(Clock::time_point t) { return ConnectionTimes{t, t, t, t, t}; }

// A default activity is neither admitted nor upgrading, so the handshake limit applies. The read
// at 9 s does not extend it: the deadline stays at 0 + 10 = 10 s, and reaching it exactly already
// aborts.
TEST(Deadlines, HandshakeTimesOutFromAcceptEvenWhileBytesArrive) {
  ConnectionActivity handshaking;
  ConnectionTimes times = all_at(t0);
  times.last_read = t0 + seconds(9);  // a slow CONNECT, byte by byte
  Deadlines due = check_deadlines(handshaking, times, timeouts(), t0 + seconds(9));
  EXPECT_FALSE(due.abort);
  EXPECT_EQ(due.next, t0 + seconds(10));
  due = check_deadlines(handshaking, times, timeouts(), t0 + seconds(10));
  EXPECT_TRUE(due.abort);
}

// With both limits set, the upgrade's 3 s wins over the handshake's 10 s.
TEST(Deadlines, AWebSocketUpgradeHasItsOwnShorterBound) {
  ConnectionActivity upgrading;
  upgrading.upgrading = true;
  ListenerSettings settings = timeouts();
  settings.upgrade_timeout = seconds(3);
  Deadlines due = check_deadlines(upgrading, all_at(t0), settings, t0 + seconds(1));
  EXPECT_EQ(due.next, t0 + seconds(3));
  EXPECT_TRUE(check_deadlines(upgrading, all_at(t0), settings, t0 + seconds(3)).abort);
}

// Expiry of the keep-alive is reported apart from `abort`, because the client is still owed a
// DISCONNECT.
TEST(Deadlines, KeepAliveEndsAnAdmittedClientWithADisconnectOnce) {
  ConnectionActivity admitted;
  admitted.admitted = true;
  admitted.keep_alive = milliseconds(15'000);  // 1.5 × a 10 s keep-alive
  const ConnectionTimes times = all_at(t0);
  Deadlines due = check_deadlines(admitted, times, timeouts(), t0 + seconds(14));
  EXPECT_FALSE(due.keep_alive_expired);
  EXPECT_EQ(due.next, t0 + seconds(15));
  due = check_deadlines(admitted, times, timeouts(), t0 + seconds(15));
  EXPECT_TRUE(due.keep_alive_expired);
  EXPECT_FALSE(due.abort);
  // Once closing, the DISCONNECT is not asked for again; the send time-out
  // of the closing connection takes over.
  admitted.closing = true;
  ConnectionTimes closing = times;
  // The send time-out runs from here: 15 + 5 = 20 s, so 16 s is still in time and 20 s aborts.
  closing.closing_since = t0 + seconds(15);
  due = check_deadlines(admitted, closing, timeouts(), t0 + seconds(16));
  EXPECT_FALSE(due.keep_alive_expired);
  EXPECT_FALSE(due.abort);
  due = check_deadlines(admitted, closing, timeouts(), t0 + seconds(20));
  EXPECT_TRUE(due.abort);
}

TEST(Deadlines, AWriteThatHangsIsAbortedAfterTheSendTimeout) {
  ConnectionActivity writing;
  writing.admitted = true;
  writing.writing = true;
  ConnectionTimes times = all_at(t0);
  Deadlines due = check_deadlines(writing, times, timeouts(), t0 + seconds(4));
  EXPECT_FALSE(due.abort);
  EXPECT_EQ(due.next, t0 + seconds(5));
  EXPECT_TRUE(check_deadlines(writing, times, timeouts(), t0 + seconds(5)).abort);
}

TEST(Deadlines, AWaitingConnectionTurnsQuietAfterASecond) {
  ConnectionActivity waiting;
  waiting.admitted = true;
  waiting.waiting_for_input = true;
  // Nothing is being written, so the 5 s send time-out plays no part in `next`.
  const ConnectionTimes times = all_at(t0);
  Deadlines due = check_deadlines(waiting, times, timeouts(), t0 + milliseconds(400));
  EXPECT_FALSE(due.quiet);
  EXPECT_EQ(due.next, t0 + quiet_before_parking);
  due = check_deadlines(waiting, times, timeouts(), t0 + quiet_before_parking);
  EXPECT_TRUE(due.quiet);
  // With no keep-alive and nothing else to watch, no need to look again.
  EXPECT_EQ(due.next, Clock::time_point::max());
}

// The keep-alive ran out at 1 s and the check comes at 3 s. Returning the passed deadline as
// `next` would wake the watchdog again at once, over and over, so it is counted from now instead.
TEST(Deadlines, APassedDeadlineThatLeavesTheConnectionOpenIsLookedAtAgainSoon) {
  ConnectionActivity admitted;
  admitted.admitted = true;
  admitted.keep_alive = seconds(1);
  const Deadlines due = check_deadlines(admitted, all_at(t0), timeouts(), t0 + seconds(3));
  EXPECT_TRUE(due.keep_alive_expired);
  EXPECT_EQ(due.next, t0 + seconds(3) + recheck_after);
}

}  // namespace
}  // namespace mqtt::net
