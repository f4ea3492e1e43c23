#pragma once
// The monotonic clock in nanoseconds, shared by stamps and phases.

#include <time.h>

#include <cstdint>

namespace zarnic::mqtt_load {

inline std::uint64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace zarnic::mqtt_load
