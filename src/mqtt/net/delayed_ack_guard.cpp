#include "mqtt/net/delayed_ack_guard.hpp"

#include <algorithm>
#include <limits>

namespace mqtt::net {

void DelayedAckGuard::sent(std::size_t bytes) {
  const std::uint32_t length =
      static_cast<std::uint32_t>(std::min<std::size_t>(bytes, std::numeric_limits<std::uint32_t>::max()));
  const std::uint32_t before = last_counted_;
  last_counted_ = 0;
  if (length >= estimate_) {
    estimate_ = length;
    return;
  }
  if (length < smallest_counted) return;
  last_counted_ = length;
  // Two in a row of one length: the receiver takes it for our segment size.
  if (length == before) estimate_ = length;
}

}  // namespace mqtt::net
