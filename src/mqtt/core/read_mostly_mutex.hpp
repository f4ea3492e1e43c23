#pragma once
// A reader-writer lock for data read on every message and changed rarely.
//
// Readers announce themselves in one of several counters, each on its own
// cache line and picked per thread, so that readers on different cores do not
// bounce a shared line between them (with one shared counter, as in
// pthread_rwlock, two threads routing at once were slower than one). A writer
// raises a flag, which turns new readers away, then waits for the counters to
// drain: a waiting writer goes ahead of new readers, so a steady stream of
// publications cannot hold off a SUBSCRIBE.
//
// Meets SharedMutex for std::unique_lock and std::shared_lock, with two
// limits: a thread must release a shared lock itself, and must not take a
// shared lock it already holds (a waiting writer would deadlock it).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace mqtt::core {

class ReadMostlyMutex {
 public:
  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  // Shared ownership; waits while a writer holds or waits for the lock.
  void lock_shared() {
    std::atomic<std::uint32_t>& readers = slots_[this_thread_slot()].readers;
    for (;;) {
      // Announce, then look for a writer; the writer does the opposite, and
      // sequential consistency makes at least one of the two see the other.
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return;
      readers.fetch_sub(1, std::memory_order_release);
      writer_.wait(true, std::memory_order_acquire);
    }
  }

  // Shared ownership if no writer holds or waits for the lock.
  bool try_lock_shared() {
    std::atomic<std::uint32_t>& readers = slots_[this_thread_slot()].readers;
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return true;
    readers.fetch_sub(1, std::memory_order_release);
    return false;
  }

  void unlock_shared() { slots_[this_thread_slot()].readers.fetch_sub(1, std::memory_order_release); }

  // Exclusive ownership; waits for the readers inside to leave.
  void lock();
  bool try_lock();
  void unlock();

 private:
  static constexpr std::size_t slot_count = 16;

  struct alignas(64) Slot {
    std::atomic<std::uint32_t> readers{0};
  };

  static std::size_t this_thread_slot();
  bool readers_inside() const;

  std::array<Slot, slot_count> slots_{};
  alignas(64) std::atomic<bool> writer_{false};
  std::mutex writers_;  // one writer at a time
};

}  // namespace mqtt::core
