/*
 * Every time-out that applies is folded into one running minimum, which becomes the moment of the
 * next look, and the same step tells whether it has already passed, so one call can set several
 * verdict flags.
 */
#include "mqtt/net/deadlines.hpp"

#include <algorithm>

namespace mqtt::net {

using engine::Clock;

Deadlines check_deadlines(const ConnectionActivity& activity, const ConnectionTimes& times,
                          const ListenerSettings& settings, Clock::time_point now) {
  Deadlines verdict;
  Clock::time_point next = Clock::time_point::max();
  const auto watch = [&](Clock::time_point deadline) {
    next = std::min(next, deadline);
    return deadline <= now;
  };
  if (!activity.admitted) {
    Clock::time_point deadline =
        std::min(times.accepted + settings.handshake_timeout, times.last_read + settings.idle_timeout);
    if (activity.upgrading) deadline = std::min(deadline, times.accepted + settings.upgrade_timeout);
    if (watch(deadline)) verdict.abort = true;
  } else if (activity.keep_alive.count() > 0) {
    // [MQTT-3.1.2-24]
    if (watch(times.last_packet + activity.keep_alive) && !activity.closing) verdict.keep_alive_expired = true;
  }
  if (activity.writing && watch(times.write_started + settings.send_timeout)) verdict.abort = true;
  if (activity.closing && watch(times.closing_since + settings.send_timeout)) verdict.abort = true;
  if (activity.waiting_for_input && !activity.closing) {
    const Clock::time_point quiet_at = times.last_read + quiet_before_parking;
    if (quiet_at > now) {
      next = std::min(next, quiet_at);
    } else {
      verdict.quiet = true;
    }
  }
  // With now at 10.000 s and a keep-alive deadline at 9.990 s, the next look is at 10.100 s.
  // Handing back the passed moment itself would give the caller a time that is already due.
  verdict.next = next <= now ? now + recheck_after : next;
  return verdict;
}

}  // namespace mqtt::net
