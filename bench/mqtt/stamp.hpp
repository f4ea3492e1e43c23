#pragma once
// The header every benchmark message starts with: which publisher sent it,
// its sequence number on that publisher, and when it was handed to the
// client library. Publishers and subscribers live in one process, so the
// fields are stored in host byte order and the clock is the monotonic one.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace zarnic::mqtt_load {

struct Stamp {
  std::uint32_t publisher = 0;
  std::uint64_t sequence = 0;
  std::uint64_t sent_ns = 0;
};

inline constexpr std::size_t stamp_size = sizeof(std::uint32_t) + 2 * sizeof(std::uint64_t);

// Writes the stamp into the first stamp_size bytes; the payload must be at
// least that long.
inline void write_stamp(std::span<std::byte> payload, const Stamp& stamp) {
  std::byte* out = payload.data();
  std::memcpy(out, &stamp.publisher, sizeof stamp.publisher);
  std::memcpy(out + 4, &stamp.sequence, sizeof stamp.sequence);
  std::memcpy(out + 12, &stamp.sent_ns, sizeof stamp.sent_ns);
}

// The stamp at the start of a received payload; nothing when it is too short
// to hold one.
inline std::optional<Stamp> read_stamp(std::span<const std::byte> payload) {
  if (payload.size() < stamp_size) return std::nullopt;
  Stamp stamp;
  const std::byte* in = payload.data();
  std::memcpy(&stamp.publisher, in, sizeof stamp.publisher);
  std::memcpy(&stamp.sequence, in + 4, sizeof stamp.sequence);
  std::memcpy(&stamp.sent_ns, in + 12, sizeof stamp.sent_ns);
  return stamp;
}

}  // namespace zarnic::mqtt_load
