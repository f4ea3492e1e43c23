#pragma once
// A message payload: an immutable byte buffer shared by reference count, so
// one received PUBLISH can be handed to any number of subscribers, queues and
// the retained store without copying its bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace mqtt::codec {

class Payload {
 public:
  // The empty payload; holds no buffer.
  Payload() noexcept = default;
  // A payload holding a copy of `bytes` (one allocation; none when empty).
  explicit Payload(std::span<const std::uint8_t> bytes);
  explicit Payload(std::string_view bytes);

  // Copies share the buffer; the count is atomic, so copies may live and
  // die on different threads.
  Payload(const Payload& other) noexcept;
  Payload(Payload&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Payload& operator=(const Payload& other) noexcept;
  Payload& operator=(Payload&& other) noexcept;
  ~Payload();

  const std::uint8_t* data() const noexcept;
  std::size_t size() const noexcept;
  bool empty() const noexcept { return block_ == nullptr; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data(), size()}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data()), size()}; }

  // How many Payload objects share this buffer (0 for the empty payload).
  std::size_t use_count() const noexcept;

  // Equal contents, whether or not the buffer is shared.
  friend bool operator==(const Payload& a, const Payload& b) noexcept {
    return a.view() == b.view();
  }

 private:
  struct Block;
  void release() noexcept;

  Block* block_ = nullptr;
};

}  // namespace mqtt::codec
