#include "mqtt/engine/context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "mqtt/engine/cpu_monitor.hpp"

namespace mqtt {

namespace {

// Samples until the context is gone; holds it only while setting the flag.
boost::asio::awaitable<void> monitor_cpu(std::weak_ptr<Context> weak, CpuMonitorSettings settings,
                                         std::atomic<bool>* overloaded) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  engine::LoadGauge gauge(settings.busy_threshold, settings.runnable_per_core, settings.busy_samples);
  std::optional<engine::CpuReading> last = engine::read_cpu();
  if (!last) co_return;
  for (;;) {
    timer.expires_after(settings.sample_interval);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    std::shared_ptr<Context> context = weak.lock();
    if (!context || ec) co_return;
    std::optional<engine::CpuReading> now = engine::read_cpu();
    if (!now) co_return;
    const double share = engine::busy_share(last->times, now->times);
    overloaded->store(gauge.record(share, now->runnable, now->cores), std::memory_order_relaxed);
    last = now;
  }
}

}  // namespace

Context::Context(boost::asio::any_io_executor executor, ContextSettings settings)
    : executor_(std::move(executor)), settings_(settings), registry_(settings.node_id, hooks_) {}

std::shared_ptr<Context> Context::build(boost::asio::any_io_executor executor, ContextSettings settings) {
  return std::shared_ptr<Context>(new Context(std::move(executor), settings));
}

std::shared_ptr<Context> Context::start_cpu_monitor() {
  if (!monitor_started_.exchange(true)) {
    // The flag lives as long as the context, which the coroutine checks
    // before every use.
    boost::asio::co_spawn(executor_, monitor_cpu(weak_from_this(), settings_.cpu, &overloaded_),
                          boost::asio::detached);
  }
  return shared_from_this();
}

void Context::warn(std::string_view message) {
  if (!settings_.warn) return;
  std::uint64_t suppressed = 0;
  {
    std::lock_guard lock(warn_mutex_);
    const auto now = std::chrono::steady_clock::now();
    warn_tokens_ = std::min(
        warn_burst, warn_tokens_ + std::chrono::duration<double>(now - warn_refilled_).count() * warn_per_second);
    warn_refilled_ = now;
    if (warn_tokens_ < 1) {
      ++warn_suppressed_;
      return;
    }
    warn_tokens_ -= 1;
    suppressed = std::exchange(warn_suppressed_, 0);
  }
  if (suppressed == 0) {
    settings_.warn(message);
  } else {
    settings_.warn(std::string(message) + " (" + std::to_string(suppressed) +
                   " more warnings left out since the last one)");
  }
}

}  // namespace mqtt
