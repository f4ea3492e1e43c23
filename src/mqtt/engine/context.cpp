/*
 * Builds the broker's context and, on request, runs a coroutine that samples CPU load and stores
 * the verdict in the context's atomic flag. build() puts the object under a shared_ptr, which
 * start_cpu_monitor() needs to hand out weak and shared references. The coroutine keeps only a
 * weak reference while it waits, so monitoring does not prolong the context's life.
 */
#include "mqtt/engine/context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <unistd.h>

#include "mqtt/engine/cpu_monitor.hpp"

namespace mqtt {

namespace {

// Samples until the context is gone; holds it only while setting the flag.
boost::asio::awaitable<void> monitor_cpu(std::weak_ptr<Context> weak, CpuMonitorSettings settings,
                                         std::atomic<bool>* overloaded) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  engine::LoadGauge gauge(settings.busy_threshold, settings.runnable_per_core, settings.busy_samples);
  // A busy share needs two readings, so this one is the baseline; if it fails, monitoring ends and
  // the flag is left as it was.
  std::optional<engine::CpuReading> last = engine::read_cpu();
  if (!last) co_return;
  for (;;) {
    timer.expires_after(settings.sample_interval);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Locked after the wait and released at the end of each pass, before the next wait.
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

namespace {

// The memory settings with their system-dependent defaults filled in.
MemorySettings resolved(MemorySettings memory) {
  if (memory.max_queued_bytes_total == 0) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // Unknown: no common bound, the per-session ones still hold.
    if (pages > 0 && page_size > 0) {
      // Cast before multiplying, so the product is not computed in signed long. A quarter is
      // taken: 4194304 pages of 4096 bytes (16 GiB) give 4 GiB.
      memory.max_queued_bytes_total = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) / 4;
    }
  }
  return memory;
}

}  // namespace

// Only the registry gets the resolved memory settings; settings_ keeps a configured 0.
Context::Context(boost::asio::any_io_executor executor, ContextSettings settings)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      hooks_([this](std::string_view line) { report_fault(line); }),
      registry_(settings_.node_id, hooks_, resolved(settings_.memory),
                [this](std::string_view line) { log(LogLevel::warn, line); }) {}

std::shared_ptr<Context> Context::build(boost::asio::any_io_executor executor, ContextSettings settings) {
  return std::shared_ptr<Context>(new Context(std::move(executor), std::move(settings)));
}

std::shared_ptr<Context> Context::start_cpu_monitor() {
  // exchange() lets one caller spawn, even among concurrent ones; a monitor that has ended is not
  // restarted.
  if (!monitor_started_.exchange(true)) {
    // The flag lives as long as the context, which the coroutine checks
    // before every use.
    boost::asio::co_spawn(executor_, monitor_cpu(weak_from_this(), settings_.cpu, &overloaded_),
                          [self = weak_from_this()](std::exception_ptr fault) {
                            if (auto context = self.lock()) context->report_fault("CPU monitor", fault);
                          });
  }
  return shared_from_this();
}

void Context::report_fault(std::string_view where, std::exception_ptr fault) const {
  // Null when the coroutine finished normally.
  if (!fault) return;
  const std::string what = describe_exception(fault);
  report_fault(std::string(where) + ": " + what);
}

}  // namespace mqtt
