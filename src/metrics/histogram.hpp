#pragma once
// A histogram with fixed buckets that any thread observes into without a
// lock: one relaxed atomic per bucket and one for the sum.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "metrics/exposition.hpp"

namespace zarnic::metrics {

// Upper bounds, in seconds, for durations from a fraction of a millisecond
// (an answer from memory, a free pooled connection) to tens of seconds (a
// request that waited for a busy database until it gave up).
inline constexpr std::array<double, 14> duration_buckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// The index of the first bucket whose bound is not below `seconds`;
// duration_buckets.size() for the +Inf bucket.
inline std::size_t duration_bucket(double seconds) {
  std::size_t i = 0;
  while (i < duration_buckets.size() && seconds > duration_buckets[i]) ++i;
  return i;
}

class Histogram {
 public:
  // Counts `seconds` in the first bucket whose bound is not below it. Thread-safe.
  void observe(double seconds) {
    counts_[duration_bucket(seconds)].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(seconds, std::memory_order_relaxed);
  }

  // The figures so far; each bucket exact at some moment of the call.
  HistogramFigures figures() const {
    HistogramFigures out{duration_buckets, {}, sum_.load(std::memory_order_relaxed)};
    out.counts.reserve(counts_.size());
    for (const auto& count : counts_) out.counts.push_back(count.load(std::memory_order_relaxed));
    return out;
  }

 private:
  std::array<std::atomic<std::uint64_t>, duration_buckets.size() + 1> counts_{};
  std::atomic<double> sum_{0};
};

}  // namespace zarnic::metrics
