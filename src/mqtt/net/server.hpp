#pragma once
// The server: accepts connections on its listeners and serves each with the
// engine of its context.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "mqtt/engine/context.hpp"
#include "mqtt/net/listener.hpp"
#include "mqtt/net/loops.hpp"

namespace mqtt {

class Server {
 public:
  // Accepted connections are spread over `loops` in turn; the loops must
  // outlive the server's connections.
  Server(std::shared_ptr<Context> context, std::vector<BoundListener> listeners, const Loops& loops);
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
