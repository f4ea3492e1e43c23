#include "runtime.hpp"

namespace zarnic {

Runtime::Runtime() : work_(boost::asio::make_work_guard(io_)) {
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(count);
  try {
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { io_.run(); });
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

}  // namespace zarnic
