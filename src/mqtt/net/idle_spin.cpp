/*
 * Alternates non-blocking polls of the io_context with at most one blocking run_one() per dry
 * spell, whose measured length decides whether the next one spins first.
 */
#include "mqtt/net/idle_spin.hpp"

#include <sched.h>

namespace mqtt::net {

void run_spinning(boost::asio::io_context& io, std::chrono::microseconds longest) {
  if (longest <= std::chrono::microseconds{0}) {
    io.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  IdleSpin spin(longest);
  while (!io.stopped()) {
    // Everything ready, the reactor polled without waiting.
    if (io.poll() > 0) continue;
    if (io.stopped()) break;
    const Clock::time_point dry = Clock::now();
    const Clock::time_point spin_until = dry + spin.budget();
    bool found = false;
    while (Clock::now() < spin_until) {
      ::sched_yield();
      if (io.poll() > 0) {
        found = true;
        break;
      }
    }
    if (!found) io.run_one();
    // With `longest` at 50 us, a 60 us pause makes the next budget zero, so the loop blocks at
    // once.
    spin.pause_ended(Clock::now() - dry);
  }
}

}  // namespace mqtt::net
