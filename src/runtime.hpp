#pragma once
// The process runtime: one io_context driven by worker threads of its own,
// which serve HTTP and run the application's tasks.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace zarnic {

class Runtime {
 public:
  // Makes the io_context; no thread runs it until start().
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Starts `threads` workers (at least one), named "http-<index>"; called
  // once, after the configuration that sizes them is read. Throws
  // std::system_error when a thread cannot start, the others then stopped.
  void start(std::size_t threads);

  // Stops the io_context (tasks still running are dropped) and joins the workers.
  void shutdown();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

}  // namespace zarnic
