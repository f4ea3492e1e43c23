#include "crypto/random.hpp"

#include <algorithm>
#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace zarnic::crypto {

Result<void> fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      ERR_clear_error();
      return std::unexpected(Error::internal("secure random generator failed"));
    }
    out = out.subspan(chunk);
  }
  return {};
}

Result<std::array<std::uint8_t, 32>> random_bytes_32() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto filled = fill_random(bytes); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  return bytes;
}

}  // namespace zarnic::crypto
