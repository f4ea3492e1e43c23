#pragma once
// The event loops that serve connections: io_contexts each run by one thread
// of its own. A connection lives on one loop, so its handlers never run at
// once and need no strand; and each thread keeps its own event loop instead
// of handing a shared one to another thread after every event.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "mqtt/net/idle_spin.hpp"
#include "mqtt/net/usable_cpus.hpp"

namespace mqtt {

using LoopExecutor = boost::asio::io_context::executor_type;

class Loops {
 public:
  // Starts `count` loops (at least one; by default one per CPU the process
  // may use), each on a thread of its own named "mqtt-loop-<index>"; they
  // wait for work until stopped, polling for up to `idle_spin` before they
  // sleep (idle_spin.hpp; zero: never). Throws std::system_error when a
  // thread cannot be started.
  explicit Loops(std::size_t count = usable_cpus(), std::chrono::microseconds idle_spin = std::chrono::microseconds{0});
  // Stops the loops and joins their threads.
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  const std::vector<LoopExecutor>& executors() const { return executors_; }

  // Makes every loop return, dropping the work still queued. Thread-safe.
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<LoopExecutor> executors_;
  std::vector<boost::asio::executor_work_guard<LoopExecutor>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace mqtt
