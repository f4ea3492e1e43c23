#include "mqtt/codec/payload.hpp"

#include <atomic>
#include <cstring>
#include <new>

namespace mqtt::codec {

// The header of one allocation; the bytes follow it directly.
struct Payload::Block {
  std::atomic<std::size_t> refs;
  std::size_t size;

  std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

Payload::Payload(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  void* memory = ::operator new(sizeof(Block) + bytes.size());
  block_ = new (memory) Block{1, bytes.size()};
  std::memcpy(block_->bytes(), bytes.data(), bytes.size());
}

Payload::Payload(std::string_view bytes)
    : Payload(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {}

Payload::Payload(const Payload& other) noexcept : block_(other.block_) {
  if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

Payload& Payload::operator=(const Payload& other) noexcept {
  if (other.block_) other.block_->refs.fetch_add(1, std::memory_order_relaxed);
  release();
  block_ = other.block_;
  return *this;
}

Payload& Payload::operator=(Payload&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

Payload::~Payload() { release(); }

void Payload::release() noexcept {
  // The last owner must see every other owner's accesses before freeing.
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
}

const std::uint8_t* Payload::data() const noexcept { return block_ ? block_->bytes() : nullptr; }

std::size_t Payload::size() const noexcept { return block_ ? block_->size : 0; }

std::size_t Payload::use_count() const noexcept {
  return block_ ? block_->refs.load(std::memory_order_relaxed) : 0;
}

}  // namespace mqtt::codec
