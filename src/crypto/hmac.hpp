#pragma once
// HMAC-SHA256 (RFC 2104): a one-shot function and a key prepared once for
// repeated use.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zarnic::crypto {

using Sha256Tag = std::array<std::uint8_t, 32>;

// The HMAC-SHA256 tag of message under key; a key of any length works (one
// longer than 64 bytes is hashed first, as HMAC prescribes). Thread-safe.
// Throws std::bad_alloc when OpenSSL cannot set up its state, its only
// failure for valid arguments.
Sha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// A key whose HMAC state is computed once, so that each tag costs a copy of
// that state plus the hashing of the message. Immutable and safe to use from
// many threads at once; copies share the state.
class HmacSha256Key {
 public:
  // Prepares the key (any length, including empty). The error names what
  // OpenSSL could not set up; it never contains the key.
  static std::expected<HmacSha256Key, std::string> create(std::span<const std::uint8_t> key);

  // The tag of message, or nothing when OpenSSL cannot copy the state (memory
  // exhaustion).
  std::optional<Sha256Tag> sign(std::span<const std::uint8_t> message) const;

 private:
  struct State;
  explicit HmacSha256Key(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;
};

}  // namespace zarnic::crypto
