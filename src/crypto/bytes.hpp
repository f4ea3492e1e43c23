#pragma once
// Viewing text as the bytes the cryptographic functions take.

#include <cstdint>
#include <span>
#include <string_view>

namespace zarnic::crypto {

// The bytes of a text (its UTF-8 encoding as stored), without copying.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zarnic::crypto
