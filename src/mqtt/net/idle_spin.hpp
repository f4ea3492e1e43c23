#pragma once
// An event loop that runs out of work sleeps in the kernel, and whoever
// brings the next event pays for waking it: the client whose packet arrives
// (on loopback the sender's own CPU does the receiving) or the loop that
// posts a delivery. A wake-up of a sleeping thread on another CPU costs an
// inter-processor interrupt, dear on virtual machines. Under a steady stream
// the loop runs dry for microseconds at a time and sleeps and wakes on
// nearly every event: a broker with CPU to spare makes its clients pay a
// wake-up per packet, and a busy one (which never sleeps) does not.
//
// Asked to, a loop that ran dry keeps polling for a short while before it
// sleeps, but only while its recent pauses have been that short: a lightly
// used loop, whose pauses are longer, sleeps at once, and at most one spin
// is spent finding out that traffic has thinned. Between polls the thread
// yields, so that other threads on its CPU run first. It costs CPU at a
// steady moderate rate, whose pauses are just short enough, so it is off
// unless configured.

#include <boost/asio/io_context.hpp>
#include <chrono>

namespace mqtt::net {

// When a loop that ran dry spins: only if its last pause was shorter than
// the longest spin allowed.
class IdleSpin {
 public:
  explicit IdleSpin(std::chrono::microseconds longest) : longest_(longest) {}

  // How long to poll before sleeping now.
  std::chrono::microseconds budget() const { return last_pause_short_ ? longest_ : std::chrono::microseconds{0}; }

  // Records how long the loop went without work, polling and sleeping.
  void pause_ended(std::chrono::nanoseconds pause) { last_pause_short_ = pause < longest_; }

 private:
  std::chrono::microseconds longest_;
  bool last_pause_short_ = true;
};

// Runs `io` until it is stopped, as io.run() does, spinning before each
// sleep as above; with `longest` zero it is io.run().
void run_spinning(boost::asio::io_context& io, std::chrono::microseconds longest);

}  // namespace mqtt::net
