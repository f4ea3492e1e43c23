#include "mqtt/net/loops.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/net/parking_lot.hpp"
#include "mqtt/net/thread_name.hpp"

namespace mqtt {

Loops::Loops(std::size_t count, std::chrono::microseconds idle_spin) {
  count = std::max<std::size_t>(count, 1);
  for (std::size_t i = 0; i < count; ++i) {
    // The hint of one thread spares the loop waking others for its work.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    executors_.push_back(contexts_.back()->get_executor());
    work_.push_back(boost::asio::make_work_guard(executors_.back()));
    // The loop's reactor and parking lot each hold descriptors of their own.
    // Made lazily, they would be made by the first connection to land on the
    // loop, and with the process out of descriptors that would throw on the
    // loop's thread; made here, a shortage shows at start-up instead.
    boost::asio::steady_timer reactor_made_now(*contexts_.back());
    boost::asio::use_service<net::ParkingLot>(*contexts_.back());
  }
  try {
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      threads_.emplace_back([&io = *contexts_[i], idle_spin] { net::run_spinning(io, idle_spin); });
      name_thread(threads_.back(), "mqtt-loop-" + std::to_string(i));
    }
  } catch (...) {
    stop();
    for (std::thread& thread : threads_) thread.join();
    throw;
  }
}

Loops::~Loops() {
  stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // The loops' remaining handlers, and the connections they hold, are
  // destroyed with the io_contexts.
  work_.clear();
  contexts_.clear();
}

void Loops::stop() {
  for (auto& context : contexts_) context->stop();
}

}  // namespace mqtt
