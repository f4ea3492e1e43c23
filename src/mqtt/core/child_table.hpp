#pragma once
// The literal children of one topic-level node: an open-addressing table of
// (hash, owning pointer) slots, probed linearly.
//
// A lookup reads one slot, compares the cached hash, then the level held in
// the child itself, which the caller visits next anyway. std::unordered_map
// costs a bucket, a link and a node per lookup and, without cached hashes,
// rehashes neighbouring keys to find the end of a bucket; routing spent most
// of its time there.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mqtt::core::detail {

// The hash under which a level is stored and looked up.
inline std::size_t level_hash(std::string_view level) { return std::hash<std::string_view>{}(level); }

// `Node` has `std::string level` and `std::size_t level_hash`, set before insertion.
template <class Node>
class ChildTable {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // The child named `level` (whose level_hash() is `hash`), or null.
  Node* find(std::string_view level, std::size_t hash) const {
    if (size_ == 0) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.node) return nullptr;
      if (s.hash == hash && s.node->level == level) return s.node.get();
    }
  }

  // Adds a child whose name is not in the table yet; returns it.
  Node* insert(std::unique_ptr<Node> node) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    Node* raw = node.get();
    place(Slot{raw->level_hash, std::move(node)});
    ++size_;
    return raw;
  }

  // Removes and frees `node`, which must be a child in this table.
  void erase(const Node* node) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = node->level_hash & mask;
    while (slots_[i].node.get() != node) i = (i + 1) & mask;
    slots_[i].node.reset();
    --size_;
    // Backward-shift deletion: pull later slots of the probe run into the hole,
    // unless their home position lies after the hole (cyclically).
    for (std::size_t j = (i + 1) & mask; slots_[j].node; j = (j + 1) & mask) {
      std::size_t home = slots_[j].hash & mask;
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
  }

  // Moves every child to the end of `out` and leaves the table empty; lets
  // a deep tree be freed without recursion.
  void take_all(std::vector<std::unique_ptr<Node>>& out) {
    for (Slot& s : slots_) {
      if (s.node) out.push_back(std::move(s.node));
    }
    slots_.clear();
    size_ = 0;
  }

  // Calls fn(const Node&) for every child, in no particular order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const Slot& s : slots_) {
      if (s.node) fn(*s.node);
    }
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::unique_ptr<Node> node;
  };

  void place(Slot slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot.hash & mask;
    while (slots_[i].node) i = (i + 1) & mask;
    slots_[i] = std::move(slot);
  }

  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 4 : slots_.size() * 2));
    for (Slot& s : old) {
      if (s.node) place(std::move(s));
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace mqtt::core::detail
