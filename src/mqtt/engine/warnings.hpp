#pragma once
// Reports to the application when a client meets one of the engine's bounds:
// one line per event, at most one per kind each interval, the next one
// saying how many were left out. A client that keeps pushing a bound thus
// costs the log one line per interval.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "mqtt/engine/message.hpp"

namespace mqtt::engine {

class Warnings {
 public:
  enum class Kind : std::uint8_t {
    queue_full,            // a delivery dropped at a queue's bound
    retained_full,         // a retained publication not stored
    properties_too_large,  // a packet's properties over their bound
    receive_maximum,       // a client over Receive Maximum
    subscriptions,         // topic filters refused over a session's caps
  };
  static constexpr std::size_t kind_count = 5;

  // `sink` receives each line; unset, nothing is reported.
  explicit Warnings(std::function<void(std::string_view)> sink,
                    Clock::duration interval = std::chrono::seconds(10))
      : sink_(std::move(sink)), interval_(interval) {}

  // Reports the line `make()` returns, unless a line of `kind` went out
  // within the interval; then only counts it. Thread-safe.
  template <class Make>
  void report(Kind kind, Make&& make) {
    if (!sink_) return;
    Slot& slot = slots_[static_cast<std::size_t>(kind)];
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::int64_t next = slot.next.load(std::memory_order_relaxed);
    if (now < next || !slot.next.compare_exchange_strong(next, now + interval_.count(), std::memory_order_relaxed)) {
      slot.left_out.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::string line = make();
    if (const std::uint64_t left_out = slot.left_out.exchange(0, std::memory_order_relaxed); left_out > 0) {
      line += " (and " + std::to_string(left_out) + " more like it)";
    }
    sink_(line);
  }

 private:
  struct Slot {
    std::atomic<std::int64_t> next{0};  // Clock ticks before which lines are only counted
    std::atomic<std::uint64_t> left_out{0};
  };

  const std::function<void(std::string_view)> sink_;
  const Clock::duration interval_;
  std::array<Slot, kind_count> slots_;
};

}  // namespace mqtt::engine
