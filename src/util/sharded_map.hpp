#pragma once
// A concurrent hash map split into independently locked shards: operations on
// keys in different shards proceed in parallel, and each single operation on
// one key is atomic.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace zarnic::util {

template <class Key, class Value, class Hash = std::hash<Key>, std::size_t ShardCount = 32>
class ShardedMap {
  static_assert(ShardCount > 0 && (ShardCount & (ShardCount - 1)) == 0, "shard count must be a power of two");

 public:
  // Inserts or replaces; returns the previous value, if any.
  std::optional<Value> insert(Key key, Value value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto [it, inserted] = shard.map.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    return std::exchange(it->second, std::move(value));
  }

  // Calls `fn(Value&)` on the value at `key`, a value-initialised one when
  // absent, under the shard's write lock: a read-modify-write in one step.
  template <class Fn>
  void update(const Key& key, Fn&& fn) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    std::invoke(std::forward<Fn>(fn), shard.map[key]);
  }

  // A copy of the value at `key`, if present.
  std::optional<Value> get(const Key& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  // Calls `fn(const Value&)` under the shard's read lock and returns its
  // result, or nullopt when the key is absent. Avoids copying large values.
  template <class Fn>
  auto visit(const Key& key, Fn&& fn) const -> std::optional<std::invoke_result_t<Fn, const Value&>> {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return std::invoke(std::forward<Fn>(fn), it->second);
  }

  // Removes and returns the value at `key`, if present.
  std::optional<Value> remove(const Key& key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    std::optional<Value> out(std::move(it->second));
    shard.map.erase(it);
    return out;
  }

  // Removes the value at `key` only when `pred(value)` holds, atomically.
  template <class Pred>
  bool remove_if(const Key& key, Pred&& pred) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end() || !std::invoke(std::forward<Pred>(pred), it->second)) return false;
    shard.map.erase(it);
    return true;
  }

  // Removes every entry for which `pred(key, value)` holds, one shard at a
  // time (each shard atomically); returns how many were removed.
  template <class Pred>
  std::size_t erase_if(Pred&& pred) {
    std::size_t removed = 0;
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      removed += std::erase_if(shard.map, [&](const auto& entry) { return std::invoke(pred, entry.first, entry.second); });
    }
    return removed;
  }

  // The number of entries; only a snapshot while other threads write.
  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      total += shard.map.size();
    }
    return total;
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, Value, Hash> map;
  };

  Shard& shard_for(const Key& key) { return shards_[index_of(key)]; }
  const Shard& shard_for(const Key& key) const { return shards_[index_of(key)]; }
  static std::size_t index_of(const Key& key) {
    // Mix the hash so keys whose std::hash differs only in high bits spread too.
    std::size_t h = Hash{}(key);
    h ^= h >> 17;
    h *= 0xed5ad4bbU;
    h ^= h >> 11;
    return h & (ShardCount - 1);
  }

  std::array<Shard, ShardCount> shards_;
};

}  // namespace zarnic::util
