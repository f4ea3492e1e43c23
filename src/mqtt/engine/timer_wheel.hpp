#pragma once
// A hashed timer wheel: many deadlines of coarse precision (one tick) kept
// without a timer each. Entries are intrusive: their owner embeds one and the
// wheel links it into the slot of its tick, so scheduling, rescheduling and
// cancelling allocate nothing and take constant time. A deadline further away
// than one turn of the wheel waits in its slot for the later turns.
//
// Not thread-safe: its user serialises the calls.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mqtt/engine/message.hpp"

namespace mqtt::engine {

class TimerWheel {
 public:
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    bool scheduled() const { return next_ != nullptr; }

   private:
    friend class TimerWheel;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    std::int64_t tick_ = 0;
  };

  // Ticks of `tick` counted from `origin`; `slots` ticks make one turn.
  TimerWheel(Clock::duration tick, std::size_t slots, Clock::time_point origin)
      : tick_(std::max(tick, Clock::duration(1))), origin_(origin), slots_(std::max<std::size_t>(slots, 1)) {
    for (Entry& head : slots_) head.prev_ = head.next_ = &head;
  }
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  // Makes `entry` due at the first tick at or after `at`, and never before
  // the next tick; an entry already scheduled moves.
  void schedule(Entry& entry, Clock::time_point at) {
    unlink(entry);
    std::int64_t tick = tick_at_or_after(at);
    if (tick <= current_) tick = current_ + 1;
    entry.tick_ = tick;
    Entry& head = slots_[static_cast<std::size_t>(tick) % slots_.size()];
    entry.prev_ = head.prev_;
    entry.next_ = &head;
    head.prev_->next_ = &entry;
    head.prev_ = &entry;
    ++size_;
  }

  // Unschedules `entry`; nothing when it is not scheduled.
  void cancel(Entry& entry) { unlink(entry); }

  // Unschedules every entry due at `now` and passes it to fn(Entry&), in no
  // particular order. fn may reschedule the entry it is given and must leave
  // the other entries alone.
  template <class Fn>
  void advance(Clock::time_point now, Fn&& fn) {
    const std::int64_t target = tick_before_or_at(now);
    if (target <= current_) return;
    // One turn visits every slot: more ticks than that add nothing.
    const std::int64_t steps = std::min<std::int64_t>(target - current_, static_cast<std::int64_t>(slots_.size()));
    for (std::int64_t i = 1; i <= steps; ++i) {
      Entry& head = slots_[static_cast<std::size_t>(current_ + i) % slots_.size()];
      // fn may put the entry back into this very slot, at the tail: stop at
      // the tail as it was.
      Entry* last = head.prev_;
      Entry* e = head.next_;
      while (e != &head) {
        Entry* next = e->next_;
        const bool at_end = e == last;
        if (e->tick_ <= target) {
          unlink(*e);
          fn(*e);
        }
        if (at_end) break;
        e = next;
      }
    }
    current_ = target;
  }

  // When the next tick falls: advance() has nothing to do before.
  Clock::time_point next_tick() const { return origin_ + tick_ * (current_ + 1); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void unlink(Entry& entry) {
    if (!entry.scheduled()) return;
    entry.prev_->next_ = entry.next_;
    entry.next_->prev_ = entry.prev_;
    entry.prev_ = entry.next_ = nullptr;
    --size_;
  }

  std::int64_t tick_before_or_at(Clock::time_point t) const {
    if (t <= origin_) return 0;
    return (t - origin_) / tick_;
  }

  std::int64_t tick_at_or_after(Clock::time_point t) const {
    if (t <= origin_) return 0;
    // Far deadlines (time_point::max) would overflow the arithmetic below.
    const auto span = t - origin_;
    if (span / tick_ >= std::int64_t{1} << 50) return std::int64_t{1} << 50;
    return (span + tick_ - Clock::duration(1)) / tick_;
  }

  const Clock::duration tick_;
  const Clock::time_point origin_;
  std::vector<Entry> slots_;  // list heads, circular
  std::int64_t current_ = 0;  // the last tick advanced to
  std::size_t size_ = 0;
};

}  // namespace mqtt::engine
