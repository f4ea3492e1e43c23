#pragma once
// The idle scenario: many connections that only keep themselves alive, and
// what they cost the broker in resident memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "options.hpp"

namespace zarnic::mqtt_load {

struct IdleResult {
  std::size_t connections = 0;
  std::size_t workers = 0;            // processes the clients were spread over
  double connect_s = 0;               // until the last CONNACK
  std::uint64_t rss_baseline_kib = 0; // the broker before the first connection
  std::uint64_t rss_kib = 0;          // the broker after holding them all
  double bytes_per_connection = 0;
};

// Opens options.connections connections to the broker, holds them for
// options.hold_s seconds and reads the broker's VmRSS before and after.
// libmosquitto spends three descriptors per client, so the clients are
// spread over as many child processes as the open-file limit requires.
// Fails when a connection is refused or dropped, or the broker's memory
// cannot be read.
std::expected<IdleResult, std::string> run_idle(const Options& options);

}  // namespace zarnic::mqtt_load
