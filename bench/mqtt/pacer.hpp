#pragma once
// The send schedule of the latency scenario: one send every interval.
//
// A slot the tool missed because it was not running (descheduled, or busy
// reading) is skipped, not sent late. Sending the missed ones at once would
// put a burst on the broker that no client asked for, and the burst's
// messages would wait behind each other in the tool itself: on a small
// machine such bursts, not the broker, decide the p99.

#include <cstdint>

namespace zarnic::mqtt_load {

class Pacer {
 public:
  Pacer() = default;
  Pacer(std::uint64_t start_ns, std::uint64_t interval_ns) : next_ns_(start_ns), interval_ns_(interval_ns) {}

  // True when a send is due at `now`: the caller sends one message. Slots
  // that passed before the due one are counted as skipped.
  bool take(std::uint64_t now) {
    if (interval_ns_ == 0 || now < next_ns_) return false;
    const std::uint64_t missed = (now - next_ns_) / interval_ns_;
    skipped_ += missed;
    next_ns_ += (missed + 1) * interval_ns_;
    return true;
  }

  std::uint64_t next_ns() const { return next_ns_; }
  std::uint64_t skipped() const { return skipped_; }

 private:
  std::uint64_t next_ns_ = 0;
  std::uint64_t interval_ns_ = 0;
  std::uint64_t skipped_ = 0;
};

}  // namespace zarnic::mqtt_load
