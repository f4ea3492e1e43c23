#pragma once
// With Nagle's algorithm on, the kernel holds a small write while an earlier
// small segment is unacknowledged. That wait is meant to last a round trip.
// A peer whose connection looks interactive (it answered our last segment
// with data of its own, as a client does with SUBSCRIBE before SUBACK)
// delays its acknowledgement instead, by up to 40 ms on Linux and 200 ms
// elsewhere, and our next write, the first message after a quiet spell,
// waits with it. Once the segment waited for left more than a round trip
// ago its acknowledgement is being delayed rather than on its way, and the
// held write is pushed out: Nagle's algorithm still merges what comes
// within a round trip, and sends at most one small segment per pause.

#include <chrono>
#include <cstddef>

namespace mqtt::net {

// Whether a write made `pause` after the previous one, if the kernel holds
// it, waits for an acknowledgement that is overdue on a path whose lowest
// round trip is `lowest_round_trip` (zero: not known yet). Writes closer
// together than that are not looked at: on a wide path, a busy connection's
// writes cost no extra system call.
bool acknowledgement_overdue(std::chrono::microseconds pause, std::chrono::microseconds lowest_round_trip);

// Bytes of the socket's send queue the kernel has not sent yet; 0 when it
// cannot tell.
std::size_t unsent_bytes(int fd);

// The lowest round trip the kernel has measured on the socket; zero when it
// cannot tell.
std::chrono::microseconds lowest_round_trip(int fd);

// Sends what the kernel holds for Nagle's algorithm now, and leaves the
// algorithm on for later writes.
void push_held(int fd);

}  // namespace mqtt::net
