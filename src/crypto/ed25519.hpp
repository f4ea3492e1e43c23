#pragma once
// Ed25519 (RFC 8032): the public-key check done at registration and the
// signature check done at login.

#include <cstdint>
#include <span>

namespace zarnic::crypto {

// True when the 32 bytes decode as a compressed Edwards25519 point: y is the
// little-endian value with the top bit cleared, taken modulo p = 2^255 - 19
// (a y >= p is reduced, not refused); x^2 = (y^2 - 1) / (d y^2 + 1) must be a
// square modulo p, and x = 0 must come with a clear sign bit. Small-order
// points pass. Thread-safe; a few microseconds, no allocation.
bool is_valid_ed25519_public_key(std::span<const std::uint8_t, 32> public_key);

// True when signature is a valid Ed25519 signature of message under
// public_key. Thread-safe: each calling thread keeps its own OpenSSL
// key-import context, freed when the thread ends.
bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

}  // namespace zarnic::crypto
