#pragma once
// The engine instance: its registry (sessions, router, retained messages),
// its hooks and its overload protection. A shared handle: every copy of the
// pointer reaches the same engine.

#include <atomic>
#include <chrono>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "mqtt/engine/hooks.hpp"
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
  std::uint64_t node_id() const { return settings_.node_id; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Whether the CPU monitor finds the host overloaded. Lock-free.
  bool overloaded() const { return overloaded_.load(std::memory_order_relaxed); }

  // Passes `message` to ContextSettings::warn. A burst of warn_burst lines
  // goes out at once, then warn_per_second; the lines over that are counted
  // and the count goes out with the next line, so no client can flood the
  // log. Thread-safe.
  void warn(std::string_view message);

  // A connection id never handed out before. Thread-safe.
  ConnectionId next_connection_id() { return next_connection_id_.fetch_add(1, std::memory_order_relaxed); }

 private:
  Context(boost::asio::any_io_executor executor, ContextSettings settings);

  boost::asio::any_io_executor executor_;
  ContextSettings settings_;
  HookRegistry hooks_;
  Registry registry_;
  std::atomic<bool> overloaded_{false};
  std::atomic<bool> monitor_started_{false};
  std::atomic<ConnectionId> next_connection_id_{1};

  static constexpr double warn_burst = 20;
  static constexpr double warn_per_second = 2;
  std::mutex warn_mutex_;
  double warn_tokens_ = warn_burst;
  std::chrono::steady_clock::time_point warn_refilled_ = std::chrono::steady_clock::now();
  std::uint64_t warn_suppressed_ = 0;
};

}  // namespace mqtt
