#include "api/http/rate_limit.hpp"

#include <algorithm>
#include <cmath>

namespace zarnic::api::http {

namespace {

using Seconds = std::chrono::duration<double>;

// Full buckets are looked for this often; a sweep walks the whole table.
constexpr auto sweep_interval = std::chrono::seconds(5);

}  // namespace

TokenBucket::TokenBucket(const RateSettings& settings, RateClock::time_point now)
    : tokens_(settings.burst), updated_(now) {}

RateClock::duration TokenBucket::take(const RateSettings& settings, RateClock::time_point now) {
  if (now > updated_) {
    tokens_ = std::min(settings.burst, tokens_ + Seconds(now - updated_).count() * settings.per_second);
    updated_ = now;
  }
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return RateClock::duration::zero();
  }
  const auto wait = std::chrono::ceil<RateClock::duration>(Seconds((1 - tokens_) / settings.per_second));
  return std::max(wait, RateClock::duration(1));
}

bool TokenBucket::full(const RateSettings& settings, RateClock::time_point now) const {
  const double elapsed = now > updated_ ? Seconds(now - updated_).count() : 0;
  return tokens_ + elapsed * settings.per_second >= settings.burst;
}

RateLimiter::RateLimiter(RateSettings settings, std::size_t max_addresses)
    : settings_(settings), max_addresses_(std::max<std::size_t>(max_addresses, 1)) {}

RateClock::duration RateLimiter::take(const Address& address, RateClock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now >= next_sweep_) sweep(now);
  auto bucket = buckets_.find(address);
  if (bucket == buckets_.end()) {
    if (buckets_.size() >= max_addresses_) buckets_.erase(buckets_.begin());
    bucket = buckets_.emplace(address, TokenBucket(settings_, now)).first;
  }
  return bucket->second.take(settings_, now);
}

std::size_t RateLimiter::size() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

void RateLimiter::sweep(RateClock::time_point now) {
  std::erase_if(buckets_, [&](const auto& entry) { return entry.second.full(settings_, now); });
  next_sweep_ = now + sweep_interval;
}

unsigned retry_after_seconds(RateClock::duration wait) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return static_cast<unsigned>(std::clamp<std::chrono::seconds::rep>(seconds, 1, 86'400));
}

}  // namespace zarnic::api::http
