#include "util/sharded_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zarnic::util {
namespace {

TEST(ShardedMap, InsertGetRemove) {
  ShardedMap<std::string, int> map;
  EXPECT_EQ(map.insert("a", 1), std::nullopt);
  EXPECT_EQ(map.insert("a", 2), 1);
  EXPECT_EQ(map.get("a"), 2);
  EXPECT_EQ(map.get("b"), std::nullopt);
  EXPECT_EQ(map.visit("a", [](int v) { return v * 10; }), 20);
  EXPECT_FALSE(map.remove_if("a", [](int v) { return v == 1; }));
  EXPECT_TRUE(map.remove_if("a", [](int v) { return v == 2; }));
  EXPECT_EQ(map.remove("a"), std::nullopt);
  EXPECT_EQ(map.size(), 0u);
}

TEST(ShardedMap, EraseIfRemovesExactlyTheMatchingEntriesOfEveryShard) {
  ShardedMap<int, int> map;
  for (int i = 0; i < 1000; ++i) map.insert(i, i % 3);
  EXPECT_EQ(map.erase_if([](int, int value) { return value == 0; }), 334u);
  EXPECT_EQ(map.size(), 666u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(map.get(i).has_value(), i % 3 != 0) << i;
}

TEST(ShardedMap, EachKeyOperationIsAtomicUnderContention) {
  // Every thread takes each key out at most once: a key inserted once is
  // removed by exactly one of the racing threads.
  ShardedMap<int, int> map;
  constexpr int keys = 20000;
  for (int i = 0; i < keys; ++i) map.insert(i, i);
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < keys; ++i) {
        if (map.remove(i)) removed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(removed.load(), keys);
  EXPECT_EQ(map.size(), 0u);
}

TEST(ShardedMap, UpdateIsOneReadModifyWrite) {
  // Racing increments of one key, starting from an absent key, lose none.
  ShardedMap<std::string, std::uint64_t> map;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) map.update("k", [](std::uint64_t& v) { ++v; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(map.get("k"), 40000u);
}

}  // namespace
}  // namespace zarnic::util
