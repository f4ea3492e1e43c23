#pragma once
// Keeps a flood of like events from becoming a flood of log lines: the first
// event of a run is logged, then at most one per interval, each saying how
// many were held back since the one before.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "mqtt/engine/small_mutex.hpp"

namespace mqtt::net {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // Whether the event at `now` is to be logged: if so, the number of events
  // held back since the last one logged; nullopt holds this one back.
  // Thread-safe.
  std::optional<std::uint64_t> admit(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (logged_ && now - last_ < interval_) {
      ++held_back_;
      return std::nullopt;
    }
    logged_ = true;
    last_ = now;
    const std::uint64_t held = held_back_;
    held_back_ = 0;
    return held;
  }

 private:
  const Clock::duration interval_;
  engine::SmallMutex mutex_;
  bool logged_ = false;
  Clock::time_point last_{};
  std::uint64_t held_back_ = 0;
};

}  // namespace mqtt::net
