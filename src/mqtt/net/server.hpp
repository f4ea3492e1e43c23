#pragma once
// The server: accepts connections on its listeners and serves each with the
// engine of its context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "mqtt/engine/context.hpp"
#include "mqtt/net/listener.hpp"

namespace mqtt {

class Server {
 public:
  // Connections run on strands of their listener's executor; or, when
  // `connection_executors` are given, spread over them in turn, each of which
  // must run one handler at a time (a strand, or an io_context that a single
  // thread runs). An io_context per thread spares the hand-over of the
  // event loop between threads that a shared one makes after every event.
  Server(std::shared_ptr<Context> context, std::vector<BoundListener> listeners,
         std::vector<boost::asio::any_io_executor> connection_executors = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Raises the startup hook, then accepts on every listener until all of
  // them have stopped (see stop()). Sessions expire and delayed wills are
  // sent while it runs.
  boost::asio::awaitable<void> run();

  // Closes the listeners; run() returns once they have stopped. Connections
  // already accepted go on. Thread-safe.
  void stop();

  struct State;  // opaque

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mqtt
