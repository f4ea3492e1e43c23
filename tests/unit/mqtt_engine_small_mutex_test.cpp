// The four-byte session mutex: mutual exclusion when threads contend for it,
// including those that went to sleep waiting, and try_lock on a held lock.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "mqtt/engine/small_mutex.hpp"

namespace mqtt::engine {
namespace {

TEST(SmallMutex, ExcludesContendingThreads) {
  constexpr int threads = 4;
  constexpr int rounds = 20'000;
  SmallMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  long counter = 0;  // unsynchronised but for the mutex
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        std::lock_guard lock(mutex);
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        // Now and then hold the lock across a yield, so that the others
        // find it taken and sleep until the unlock wakes them.
        if (i % 64 == 0) std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, long{threads} * rounds);
}

TEST(SmallMutex, TryLockFailsWhileHeld) {
  SmallMutex mutex;
  std::unique_lock lock(mutex);
  bool taken = true;
  std::thread([&] { taken = mutex.try_lock(); }).join();
  EXPECT_FALSE(taken);
  lock.unlock();
  std::thread([&] {
    taken = mutex.try_lock();
    if (taken) mutex.unlock();
  }).join();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace mqtt::engine
