#include "mqtt/net/watchdogs.hpp"

#include <vector>

#include "mqtt/net/connection.hpp"

namespace mqtt::net {

namespace {

constexpr std::chrono::milliseconds tick{100};
// One turn covers the usual keep-alives; longer deadlines take more turns.
constexpr std::size_t slots = 1024;

}  // namespace

Watchdogs::Watchdogs(boost::asio::any_io_executor executor)
    : wheel_(tick, slots, engine::Clock::now()), timer_(std::move(executor)) {}

void Watchdogs::schedule(Watch& watch, engine::Clock::time_point at) {
  std::lock_guard lock(mutex_);
  wheel_.schedule(watch, at);
  if (!ticking_) start_timer_locked();
}

void Watchdogs::cancel(Watch& watch) {
  std::lock_guard lock(mutex_);
  wheel_.cancel(watch);
  // The last watch gone: the timer stops, so that an io_context with nothing
  // else to do can return from run().
  if (wheel_.empty() && ticking_) timer_.cancel();
}

void Watchdogs::start_timer_locked() {
  ticking_ = true;
  timer_.expires_at(wheel_.next_tick());
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->on_tick(); });
}

void Watchdogs::on_tick() {
  // Reused by every tick on this thread.
  thread_local std::vector<std::shared_ptr<Connection>> due;
  {
    std::lock_guard lock(mutex_);
    ticking_ = false;
    wheel_.advance(engine::Clock::now(), [](engine::TimerWheel::Entry& entry) {
      // A connection whose last owner is gone waits in its destructor for
      // this lock: it is still whole, and lock() gives nothing.
      auto& watched = static_cast<Connection&>(static_cast<Watch&>(entry));
      if (auto connection = watched.weak_from_this().lock()) {
        due.push_back(std::move(connection));
      }
    });
    if (!wheel_.empty()) start_timer_locked();
  }
  // Outside the lock: a connection's handler may schedule its watch again.
  for (const std::shared_ptr<Connection>& connection : due) connection->watchdog_due();
  due.clear();
}

}  // namespace mqtt::net
