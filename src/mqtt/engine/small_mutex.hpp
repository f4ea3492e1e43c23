#pragma once
// A mutex in four bytes, for objects kept by the thousand whose critical
// sections are a few pointer moves (std::mutex takes forty). Uncontended, a
// lock and an unlock are one atomic operation each; a waiter sleeps in
// atomic wait (a futex on Linux) and is woken only when one may be waiting.
//
// The classic three-state mutex: 0 unlocked, 1 locked, 2 locked with
// possible waiters. A thread that had to wait locks with 2, so that its
// unlock wakes the next one even if it cannot tell whether one is left.
// Not fair and not recursive. Meets Lockable, so std::lock_guard and
// std::unique_lock work with it.

#include <atomic>
#include <cstdint>

namespace mqtt::engine {

class SmallMutex {
 public:
  SmallMutex() = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() noexcept {
    std::uint32_t seen = unlocked;
    if (state_.compare_exchange_strong(seen, locked, std::memory_order_acquire, std::memory_order_relaxed)) return;
    if (seen != contended) seen = state_.exchange(contended, std::memory_order_acquire);
    while (seen != unlocked) {
      state_.wait(contended, std::memory_order_relaxed);
      seen = state_.exchange(contended, std::memory_order_acquire);
    }
  }

  bool try_lock() noexcept {
    std::uint32_t seen = unlocked;
    return state_.compare_exchange_strong(seen, locked, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() noexcept {
    if (state_.exchange(unlocked, std::memory_order_release) == contended) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t unlocked = 0;
  static constexpr std::uint32_t locked = 1;
  static constexpr std::uint32_t contended = 2;

  std::atomic<std::uint32_t> state_{unlocked};
};

}  // namespace mqtt::engine
