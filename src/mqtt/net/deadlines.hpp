#pragma once
// The time-outs of one connection as arithmetic: given what the connection
// is doing, its moments and now, which deadline has passed and when to look
// again. The connection acts on the verdict; the clock is the caller's.

#include <chrono>

#include "mqtt/engine/settings.hpp"
#include "mqtt/engine/message.hpp"

namespace mqtt::net {

struct ConnectionTimes {
  engine::Clock::time_point accepted;
  engine::Clock::time_point last_read;    // bytes of any kind
  engine::Clock::time_point last_packet;  // a whole packet
  engine::Clock::time_point write_started;
  engine::Clock::time_point closing_since;
};

struct ConnectionActivity {
  bool admitted = false;
  bool closing = false;
  bool writing = false;
  // A WebSocket upgrade not yet complete: bounded by the upgrade time-out too.
  bool upgrading = false;
  // Waiting for input in Asio with nothing half read (not parked).
  bool waiting_for_input = false;
  std::chrono::milliseconds keep_alive{0};  // 0: none
};

struct Deadlines {
  bool abort = false;               // close the socket at once
  bool keep_alive_expired = false;  // end with DISCONNECT "keep alive timeout"
  bool quiet = false;               // quiet long enough to give back buffers and park
  engine::Clock::time_point next = engine::Clock::time_point::max();  // look again then; max: never
};

// A connection waiting for input that has read nothing for this long gives
// back its buffers and parks.
inline constexpr engine::Clock::duration quiet_before_parking = std::chrono::seconds(1);
// A deadline that has passed but leaves the connection open (keep-alive,
// once the DISCONNECT is under way) is looked at again this much later.
inline constexpr engine::Clock::duration recheck_after = std::chrono::milliseconds(100);

// The handshake and idle time-outs before admission (and the upgrade
// time-out while a WebSocket upgrade is under way), keep-alive after it,
// the send time-out of a write under way and of a closing connection, and
// the quiet spell after which a waiting connection parks. A deadline found
// passed is looked at again recheck_after from now.
Deadlines check_deadlines(const ConnectionActivity& activity, const ConnectionTimes& times,
                          const ListenerSettings& settings, engine::Clock::time_point now);

}  // namespace mqtt::net
