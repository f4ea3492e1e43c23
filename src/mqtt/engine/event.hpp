#pragma once
// A one-shot event that any number of coroutines, on any executors, can wait
// for; set() from any thread wakes them all, and later waits complete at once.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>
#include <vector>

namespace mqtt::engine {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Wakes every waiter; idempotent. Thread-safe.
  void set() {
    std::vector<boost::asio::any_completion_handler<void()>> waiters;
    {
      std::lock_guard lock(mutex_);
      set_ = true;
      waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) resume(std::move(waiter));
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  // Completes, on the waiter's own executor, once set() has been called.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (set_) {
            lock.unlock();
            resume(boost::asio::any_completion_handler<void()>(std::move(handler)));
            return;
          }
          waiters_.emplace_back(std::move(handler));
        },
        token);
  }

 private:
  // Runs the handler later on its own executor, never inside set().
  static void resume(boost::asio::any_completion_handler<void()> handler) {
    auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::blocking.never);
    boost::asio::execution::execute(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
  }

  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<boost::asio::any_completion_handler<void()>> waiters_;
};

}  // namespace mqtt::engine
