#pragma once
// The engine instance: its registry (sessions, router, retained messages),
// its hooks and its overload protection. A shared handle: every copy of the
// pointer reaches the same engine.

#include <atomic>
#include <chrono>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "mqtt/engine/hooks.hpp"
#include "mqtt/engine/log.hpp"
#include "mqtt/engine/registry.hpp"
#include "mqtt/engine/settings.hpp"
#include "mqtt/engine/types.hpp"

namespace mqtt {

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Creates an engine with its default parts; cannot fail.
  static std::shared_ptr<Context> build(boost::asio::any_io_executor executor, ContextSettings settings = {});

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Starts sampling the host's CPU load in the background; while it is over
  // the threshold, new connections are refused with "server unavailable"
  // (3.1.1) or 0x89 Server busy (5.0). Idempotent; returns this context.
  std::shared_ptr<Context> start_cpu_monitor();

  HookRegistry& hooks() { return hooks_; }
  Registry& registry() { return registry_; }
  // The engine's counters, for the application to read and export.
  Stats& stats() { return registry_.stats(); }
  std::uint64_t node_id() const { return settings_.node_id; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Whether the CPU monitor finds the host overloaded. Lock-free.
  bool overloaded() const { return overloaded_.load(std::memory_order_relaxed); }

  // Installs where the engine's log events go. Call before a server runs;
  // not thread-safe against log().
  void set_log_sink(LogSink sink) { log_sink_ = std::move(sink); }
  // Hands the event to the installed sink, if any. Thread-safe.
  void log(LogLevel level, std::string_view message) const {
    if (log_sink_) log_sink_(level, message);
  }

  // Reports a fault of the engine's own, which no client caused and none
  // hears of: an exception that escaped a coroutine, a packet that could not
  // be encoded, a hook that threw. The sink has it at ERROR. Thread-safe.
  void report_fault(std::string_view what) const { log(LogLevel::error, what); }
  // The same for a coroutine's escaped exception, if any: "`where`: what".
  void report_fault(std::string_view where, std::exception_ptr fault) const;

  // A connection id never handed out before. Thread-safe.
  ConnectionId next_connection_id() { return next_connection_id_.fetch_add(1, std::memory_order_relaxed); }

 private:
  Context(boost::asio::any_io_executor executor, ContextSettings settings);

  boost::asio::any_io_executor executor_;
  ContextSettings settings_;
  HookRegistry hooks_;
  LogSink log_sink_;
  Registry registry_;
  std::atomic<bool> overloaded_{false};
  std::atomic<bool> monitor_started_{false};
  std::atomic<ConnectionId> next_connection_id_{1};

};

}  // namespace mqtt
