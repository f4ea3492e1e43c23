#pragma once
// Arithmetic in the prime field GF(p), p = 2^255 - 19, the field of
// Curve25519 and Edwards25519. The operations take the same steps whatever
// the values (no branch or memory access depends on them).

#include <array>
#include <cstdint>
#include <span>

namespace zarnic::crypto::field25519 {

// A field element as five limbs of 51 bits, value = sum limb[i] * 2^(51 i).
// Every operation returns limbs below 2^52 (not necessarily the smallest
// representative); to_bytes and == compare the reduced value.
struct Fe {
  std::array<std::uint64_t, 5> limb{};
};

// The element whose little-endian encoding is bytes, with the top bit
// (bit 255) ignored; values from p to 2^255 - 1 stand for value - p.
Fe from_bytes(std::span<const std::uint8_t, 32> bytes);

// The little-endian encoding of the unique representative in [0, p).
std::array<std::uint8_t, 32> to_bytes(const Fe& a);

// Small constants: the element n for 0 <= n < 2^51.
Fe from_small(std::uint64_t n);

// d = -121665 / 121666, the Edwards25519 curve constant.
const Fe& edwards_d();

// A square root of -1, 2^((p - 1) / 4).
const Fe& sqrt_minus_one();

Fe operator+(const Fe& a, const Fe& b);
Fe operator-(const Fe& a, const Fe& b);
Fe operator-(const Fe& a);
Fe operator*(const Fe& a, const Fe& b);

// a^2, cheaper than a * a.
Fe square(const Fe& a);

// a^((p - 5) / 8) = a^(2^252 - 3), the power used to take square roots.
Fe pow_p58(const Fe& a);

// True when a and b are the same element of the field.
bool operator==(const Fe& a, const Fe& b);

// True when a is 0 modulo p.
bool is_zero(const Fe& a);

}  // namespace zarnic::crypto::field25519
