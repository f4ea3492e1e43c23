#pragma once
// The process runtime: one io_context driven by one worker thread per core.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace zarnic {

class Runtime {
 public:
  // Starts the worker threads; throws std::system_error when they cannot start.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Stops the io_context (tasks still running are dropped) and joins the workers.
  void shutdown();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

}  // namespace zarnic
