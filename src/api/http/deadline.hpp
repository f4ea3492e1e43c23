#pragma once
// A connection's time-out: closes its socket when the time allowed for the
// operation in progress has passed.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace zarnic::api::http {

// Setting a time is a store. The one timer behind it is re-armed only when
// a new time is earlier than the one it waits for, or when it fires and
// finds the time moved later: on a busy keep-alive connection about once
// per time-out. Beast's tcp_stream, used before, started a timer wait for
// every read and write and cancelled it afterwards, and each cancelled wait
// completed as a handler of its own; with the head read and response write
// of server.cpp this took a keep-alive 404 from 18 to 12.8 us of CPU on one
// core. Used only on the socket's own strand; the socket must outlive the
// Deadline.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(boost::asio::ip::tcp::socket& socket);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The socket is closed `limit` from now unless another time is set first.
  void expires_after(Clock::duration limit);
  // No time-out until the next expires_after.
  void expires_never();
  // Whether the socket was closed because a time passed.
  bool expired() const;

 private:
  struct State;
  static void wait(const std::shared_ptr<State>& state);
  static void on_wait_done(const std::shared_ptr<State>& state, std::uint64_t id);

  std::shared_ptr<State> state_;
};

}  // namespace zarnic::api::http
