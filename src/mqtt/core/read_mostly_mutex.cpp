#include "mqtt/core/read_mostly_mutex.hpp"

#include <thread>

namespace mqtt::core {

std::size_t ReadMostlyMutex::this_thread_slot() {
  // Threads take slots in turn, so the first slot_count threads never share one.
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % slot_count;
  return slot;
}

bool ReadMostlyMutex::readers_inside() const {
  for (const Slot& s : slots_) {
    if (s.readers.load(std::memory_order_seq_cst) != 0) return true;
  }
  return false;
}

void ReadMostlyMutex::lock() {
  writers_.lock();
  writer_.store(true, std::memory_order_seq_cst);
  // Readers hold the lock for one walk of the tree; yielding beats sleeping here.
  while (readers_inside()) std::this_thread::yield();
}

bool ReadMostlyMutex::try_lock() {
  if (!writers_.try_lock()) return false;
  writer_.store(true, std::memory_order_seq_cst);
  if (!readers_inside()) return true;
  writer_.store(false, std::memory_order_release);
  writer_.notify_all();
  writers_.unlock();
  return false;
}

void ReadMostlyMutex::unlock() {
  writer_.store(false, std::memory_order_release);
  writer_.notify_all();
  writers_.unlock();
}

}  // namespace mqtt::core
