#pragma once
// What a session knows of the connection attached to it: enough to wake its
// writer and to end it, nothing that would keep it alive.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "mqtt/codec/reason_code.hpp"
#include "mqtt/engine/types.hpp"

namespace mqtt::engine {

class SessionOwner {
 public:
  virtual ~SessionOwner() = default;

  virtual ConnectionId connection_id() const = 0;

  // Tells the connection that deliveries wait in its session. Thread-safe.
  virtual void notify() = 0;

  // As notify(), from a thread about to finish what it is doing: the
  // connection may then write on that thread instead of waking another.
  // Thread-safe.
  virtual void notify_continuation() { notify(); }

  // Ends the connection; a 5.0 client is sent DISCONNECT with `reason` first
  // when one is given. Thread-safe; returns at once.
  virtual void close(std::optional<codec::ReasonCode> reason) = 0;

  // Completes once the connection has ended and its end-of-connection work
  // (will, session release, disconnect hook) is done.
  virtual boost::asio::awaitable<void> wait_ended() = 0;
};

}  // namespace mqtt::engine
