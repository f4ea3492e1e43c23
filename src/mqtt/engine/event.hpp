#pragma once
// A one-shot event that any number of coroutines, on any executors, can wait
// for; set() from any thread wakes them all, and later waits complete at once.
//
// Each waiter parks on a channel of its own, an I/O object of its executor:
// when the io_context shuts down with waiters still parked, their coroutines
// are destroyed with it rather than kept alive by the event.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace mqtt::engine {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Wakes every waiter; idempotent. Thread-safe.
  void set() {
    std::vector<std::shared_ptr<Channel>> waiters;
    {
      std::lock_guard lock(mutex_);
      set_ = true;
      waiters.swap(waiters_);
    }
    for (const auto& waiter : waiters) waiter->try_send(boost::system::error_code{});
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  // Completes, on the waiter's own executor, once set() has been called.
  boost::asio::awaitable<void> wait() {
    auto channel = std::make_shared<Channel>(co_await boost::asio::this_coro::executor, 1);
    {
      std::lock_guard lock(mutex_);
      if (set_) co_return;
      waiters_.push_back(channel);
    }
    co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<std::shared_ptr<Channel>> waiters_;
};

}  // namespace mqtt::engine
