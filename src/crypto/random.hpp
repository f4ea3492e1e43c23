#pragma once
// Random bytes from OpenSSL's cryptographically secure generator.

#include <array>
#include <cstdint>
#include <span>

#include "error.hpp"

namespace zarnic::crypto {

// Fills out with secure random bytes; Internal when the generator cannot
// deliver them (out is then unspecified). Thread-safe.
Result<void> fill_random(std::span<std::uint8_t> out);

// 32 secure random bytes (nonces), or Internal as fill_random.
Result<std::array<std::uint8_t, 32>> random_bytes_32();

}  // namespace zarnic::crypto
