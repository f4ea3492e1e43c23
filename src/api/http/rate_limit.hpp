#pragma once
// Per-address request rate limits: a token bucket for each client address,
// kept in a bounded table.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "api/http/client_address.hpp"

namespace zarnic::api::http {

using RateClock = std::chrono::steady_clock;

struct RateSettings {
  // Tokens gained per second; more than 0.
  double per_second = 20;
  // The most tokens a bucket holds, and so the longest burst; at least 1.
  double burst = 100;
};

// A bucket that starts full, gains `per_second` tokens a second up to
// `burst`, and gives one token per request.
class TokenBucket {
 public:
  // A full bucket at `now`.
  TokenBucket(const RateSettings& settings, RateClock::time_point now);

  // Takes a token when there is one at `now` and answers zero; otherwise
  // takes nothing and answers how long until there is one. A `now` earlier
  // than an earlier call counts as that call's time.
  RateClock::duration take(const RateSettings& settings, RateClock::time_point now);

  // Whether the bucket is full again at `now`, so that forgetting it changes
  // nothing.
  bool full(const RateSettings& settings, RateClock::time_point now) const;

 private:
  double tokens_;
  RateClock::time_point updated_;
};

// The bucket of each address. Thread-safe. Full buckets are dropped every
// few seconds; when `max_addresses` buckets are in use and none is full, an
// arbitrary bucket is dropped for the new one, which at worst gives its
// address a fresh burst, and never grows the table.
class RateLimiter {
 public:
  explicit RateLimiter(RateSettings settings, std::size_t max_addresses = 65'536);

  // Takes a token from `address`'s bucket: zero when the request may go on,
  // otherwise the wait until it would.
  RateClock::duration take(const Address& address, RateClock::time_point now = RateClock::now());

  // The number of buckets held; a snapshot.
  std::size_t size() const;

 private:
  void sweep(RateClock::time_point now);

  RateSettings settings_;
  std::size_t max_addresses_;
  mutable std::mutex mutex_;
  std::unordered_map<Address, TokenBucket> buckets_;
  RateClock::time_point next_sweep_;
};

// A wait as the value of a Retry-After header: whole seconds, rounded up,
// at least 1.
unsigned retry_after_seconds(RateClock::duration wait);

}  // namespace zarnic::api::http
