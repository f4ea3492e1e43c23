#pragma once
// A WARN line for refusals that can come in floods: written at most once per
// interval, with the count of those that were not written.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.hpp"

namespace zarnic::api::http {

class ThrottledWarning {
 public:
  using Clock = std::chrono::steady_clock;

  // Lines go to `target`; at most one per `interval`.
  explicit ThrottledWarning(std::string_view target, Clock::duration interval = std::chrono::seconds(10))
      : target_(target), interval_(interval) {}

  // Writes the line now if none was written in the last interval, adding how
  // many reports were left out since the last line; otherwise only counts
  // this one. Formats only what is written. Thread-safe.
  template <class... Args>
  void report(fmt::format_string<Args...> format, Args&&... args) {
    if (!log::enabled(log::Level::warn, target_)) return;
    const std::optional<std::uint64_t> left_out = due();
    if (!left_out) return;
    std::string line = fmt::format(format, std::forward<Args>(args)...);
    if (*left_out > 0) line += fmt::format(" ({} more since the last report)", *left_out);
    log::write(log::Level::warn, target_, line);
  }

 private:
  // The count left out since the last line when a line is due now.
  std::optional<std::uint64_t> due() {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    if (written_ && now < next_) {
      ++left_out_;
      return std::nullopt;
    }
    written_ = true;
    next_ = now + interval_;
    return std::exchange(left_out_, 0);
  }

  const std::string target_;
  const Clock::duration interval_;
  std::mutex mutex_;
  bool written_ = false;
  std::uint64_t left_out_ = 0;
  Clock::time_point next_;
};

}  // namespace zarnic::api::http
