#include "mqtt/net/held_write.hpp"

#include <cstddef>

// The kernel's own tcp_info, which has the lowest round trip; glibc's copy
// stops before it.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace mqtt::net {

bool acknowledgement_overdue(std::chrono::microseconds pause, std::chrono::microseconds lowest_round_trip) {
  // Twice the lowest round trip leaves room for the path's ordinary jitter.
  return pause >= 2 * lowest_round_trip;
}

std::size_t unsent_bytes(int fd) {
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent < 0) return 0;
  return static_cast<std::size_t>(unsent);
}

std::chrono::microseconds lowest_round_trip(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt) {
    return std::chrono::microseconds{0};
  }
  return std::chrono::microseconds{info.tcpi_min_rtt};
}

void push_held(int fd) {
  // Turning no-delay on sends what is queued; turning it off again restores
  // the algorithm for what follows.
  const int on = 1;
  const int off = 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
}

}  // namespace mqtt::net
