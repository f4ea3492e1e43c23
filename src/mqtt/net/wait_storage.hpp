#pragma once
// Room inside a connection for the operation of its one pending wait for
// input: an idle connection then keeps no separate heap block for it. Asio
// takes an operation's memory from its handler's allocator; a handler bound
// to WaitAllocator gets this room, or the heap when the room is taken or too
// small.

#include <cstddef>
#include <new>

namespace mqtt::net {

class WaitStorage {
 public:
  void* allocate(std::size_t size, std::size_t alignment) {
    if (!used_ && size <= sizeof(bytes_) && alignment <= alignof(std::max_align_t)) {
      used_ = true;
      return bytes_;
    }
    return ::operator new(size, std::align_val_t(alignment));
  }

  void deallocate(void* pointer, std::size_t alignment) {
    if (pointer == bytes_) {
      used_ = false;
      return;
    }
    ::operator delete(pointer, std::align_val_t(alignment));
  }

 private:
  // A wait's operation with a handler holding one shared_ptr takes 104
  // bytes (Boost 1.81, x86-64): with the flag, the room fills 112.
  alignas(std::max_align_t) std::byte bytes_[104];
  bool used_ = false;
};

template <class T>
struct WaitAllocator {
  using value_type = T;

  explicit WaitAllocator(WaitStorage& s) : storage(&s) {}
  template <class U>
  WaitAllocator(const WaitAllocator<U>& other) : storage(other.storage) {}

  T* allocate(std::size_t n) { return static_cast<T*>(storage->allocate(sizeof(T) * n, alignof(T))); }
  void deallocate(T* pointer, std::size_t) { storage->deallocate(pointer, alignof(T)); }

  template <class U>
  bool operator==(const WaitAllocator<U>& other) const {
    return storage == other.storage;
  }

  WaitStorage* storage;
};

}  // namespace mqtt::net
