#pragma once
// The server: accepts connections on its listeners and serves each with the
// engine of its context.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "mqtt/engine/context.hpp"
#include "mqtt/net/listener.hpp"

namespace mqtt {

class Server {
 public:
  Server(std::shared_ptr<Context> context, std::vector<BoundListener> listeners);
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

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mqtt
