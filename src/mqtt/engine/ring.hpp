#pragma once
// A FIFO over one growable power-of-two array: pushing and popping in a
// steady state allocates nothing (std::deque frees and allocates blocks as
// its contents move along).

#include <cstddef>
#include <utility>
#include <vector>

namespace mqtt::engine {

template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }

  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(value);
    ++size_;
  }

  // Removes the front element, leaving a moved-from or reset slot behind.
  void pop_front() {
    slots_[head_] = T{};
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

  void clear() {
    while (!empty()) pop_front();
  }

  // Removes the elements for which pred(T&) is true (it may look at them
  // one last time), keeping the order of the others; returns how many went.
  template <class Pred>
  std::size_t remove_if(Pred pred) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      T& item = slots_[(head_ + i) & mask];
      if (pred(item)) continue;
      if (kept != i) slots_[(head_ + kept) & mask] = std::move(item);
      ++kept;
    }
    for (std::size_t i = kept; i < size_; ++i) slots_[(head_ + i) & mask] = T{};
    const std::size_t removed = size_ - kept;
    size_ = kept;
    return removed;
  }

 private:
  void grow() {
    std::vector<T> bigger(slots_.empty() ? 8 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace mqtt::engine
