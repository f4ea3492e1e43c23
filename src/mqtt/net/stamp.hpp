#pragma once
// A moment in four bytes: the steady clock's milliseconds, modulo 2^32. It is
// read back against a later now, so it holds for moments up to 49 days old,
// longer than any time-out a connection keeps; an idle connection keeps
// several of them.

#include <chrono>
#include <cstdint>

#include "mqtt/engine/message.hpp"

namespace mqtt::net {

class Stamp {
 public:
  Stamp() = default;
  explicit Stamp(engine::Clock::time_point t) : ms_(static_cast<std::uint32_t>(millis(t))) {}

  // The moment, given a `now` no earlier than it.
  engine::Clock::time_point at(engine::Clock::time_point now) const {
    const std::uint32_t age = static_cast<std::uint32_t>(millis(now)) - ms_;  // modulo 2^32
    const engine::Clock::time_point whole_ms = now - now.time_since_epoch() % std::chrono::milliseconds(1);
    return whole_ms - std::chrono::milliseconds(age);
  }

 private:
  static std::uint64_t millis(engine::Clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  }

  std::uint32_t ms_ = 0;
};

}  // namespace mqtt::net
