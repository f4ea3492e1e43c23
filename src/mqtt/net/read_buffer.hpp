#pragma once
// A connection's read buffer: a bare heap block and its size, twelve bytes
// where a vector takes twenty-four, and nothing at all while given back.
// Grown bytes are left uninitialised: reads fill them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace mqtt::net {

class ReadBuffer {
 public:
  std::uint8_t* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }

  // Makes the buffer `n` bytes long, keeping what it holds up to there.
  void resize(std::size_t n) {
    if (n == size_) return;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), std::min(n, std::size_t{size_}));
    bytes_ = std::move(bigger);
    size_ = static_cast<std::uint32_t>(n);
  }

  // Replaces the buffer by an empty one of `n` bytes, or none when 0.
  void reset(std::size_t n) {
    bytes_ = n > 0 ? std::make_unique_for_overwrite<std::uint8_t[]>(n) : nullptr;
    size_ = static_cast<std::uint32_t>(n);
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::uint32_t size_ = 0;  // frames are at most 256 MiB
};

}  // namespace mqtt::net
