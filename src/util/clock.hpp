#pragma once
// The wall clock as the database stores it.

#include <chrono>
#include <cstdint>

namespace zarnic::util {

// The system clock in whole seconds since the Unix epoch, rounded down (so a
// time before the epoch is negative rather than rounded towards zero).
inline std::int64_t unix_now() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return static_cast<std::int64_t>(now.time_since_epoch().count());
}

}  // namespace zarnic::util
