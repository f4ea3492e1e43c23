#pragma once
// The time-outs of many connections on one timer: each connection embeds a
// Watch and schedules it; a timer wheel of 100 ms ticks, driven by a single
// steady_timer that runs only while some watch is scheduled, hands the due
// ones back to their connections. An idle connection so costs a few pointers
// instead of a timer and its pending wait.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>

#include "mqtt/engine/timer_wheel.hpp"

namespace mqtt::net {

class Connection;

class Watchdogs : public std::enable_shared_from_this<Watchdogs> {
 public:
  // A connection's deadline: each connection is a Watch. It cancels it first
  // thing when it is destroyed, so a due watch is a connection that is
  // alive, if perhaps no longer owned (see on_tick).
  struct Watch : engine::TimerWheel::Entry {};

  explicit Watchdogs(boost::asio::any_io_executor executor);

  // Makes `watch` due at `at` (within one tick after it); moves it when it
  // is scheduled already. Thread-safe.
  void schedule(Watch& watch, engine::Clock::time_point at);
  // Unschedules `watch`; safe when it is not scheduled. Thread-safe.
  void cancel(Watch& watch);

 private:
  void start_timer_locked();
  void on_tick();

  std::mutex mutex_;
  engine::TimerWheel wheel_;
  boost::asio::steady_timer timer_;  // used only under mutex_
  bool ticking_ = false;
};

}  // namespace mqtt::net
