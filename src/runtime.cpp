#include "runtime.hpp"

#include <algorithm>
#include <string>

#include "mqtt/engine.hpp"

namespace zarnic {

Runtime::Runtime() : work_(boost::asio::make_work_guard(io_)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::start(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      workers_.emplace_back([this] { io_.run(); });
      mqtt::name_thread(workers_.back(), "http-" + std::to_string(i));
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

}  // namespace zarnic
