#pragma once
// A connection's byte stream: plain TCP, TLS, or WebSocket frames over
// either. The connection reads what has arrived without waiting and waits for
// more apart, so that a quiet connection holds no read buffer while it
// waits; it writes as much as the stream takes at once and leaves the rest
// to one asynchronous write.
//
// A transport that keeps no state of its own between reads beyond what
// lives in the socket lets the connection park: the descriptor leaves Asio's
// reactor for the loop's parking lot while the connection waits for input,
// and writes then go straight to the descriptor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mqtt/net/delayed_ack_guard.hpp"
#include "mqtt/net/loops.hpp"

namespace mqtt::net {

// The socket's loop runs one handler at a time (an io_context run by one
// thread): a connection's handlers need no strand.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;
using ConstBuffers = std::span<const boost::asio::const_buffer>;
using WriteDone = std::function<void(const boost::system::error_code&)>;

// A transport is a class with these members, which the connection calls
// through ConnectionOver<T> (connection.hpp); a connection holds its
// transport inline, so that an idle one pays no pointer for it.
//
//   Socket& socket();
//     The TCP socket beneath; its executor is the connection's loop.
//   std::string_view name() const;
//     What the transport is, for log lines: "tcp", "tls", "ws", "wss".
//   boost::asio::awaitable<boost::system::error_code> open(std::string& detail);
//     What comes before the first MQTT byte: the TLS handshake, the WebSocket
//     upgrade. An error ends the connection; `detail` then says why.
//   std::size_t read_some(std::span<std::uint8_t> into, boost::system::error_code& ec);
//     Reads what has arrived, without waiting; would_block when nothing has.
//     A short read means the stream had nothing more.
//   boost::asio::awaitable<boost::system::error_code> wait_readable();
//     Completes when read_some may have bytes, or an end or error to report;
//     with operation_aborted when the socket's operations were cancelled.
//   std::size_t write_some(ConstBuffers buffers, boost::system::error_code& ec);
//     Writes what it can of `buffers` at once; would_block when nothing went.
//   std::size_t write_parked(int fd, ConstBuffers buffers, boost::system::error_code& ec);
//     The same while the parking lot holds the socket's descriptor `fd`.
//   void async_write(ConstBuffers buffers, WriteDone done);
//     Writes all of `buffers`, which stay valid until then, and calls `done`
//     on the socket's loop. One at a time.
//   bool can_park() const;
//     Whether the connection may park while it waits for input.
//   void goodbye();
//     The stream's own goodbye before the socket closes (TLS close_notify, a
//     WebSocket close frame), written without waiting: best effort.

// Writes `buffers` to the descriptor without waiting, as a socket's
// write_some would; would_block when nothing went. `flags` are sendmsg's,
// added to MSG_DONTWAIT and MSG_NOSIGNAL.
std::size_t send_without_waiting(int fd, ConstBuffers buffers, boost::system::error_code& ec, int flags = 0);

// A socket's sends: send_without_waiting's, or, once pace() has made the
// socket so, paced for Nagle's algorithm (delayed_ack_guard.hpp): the
// kernel takes a send only once everything before it has left
// (TCP_NOTSENT_LOWAT) and each is marked MSG_EOR, so that each is one
// segment of its own; and one that would wait for a delayed
// acknowledgement goes one byte short, but only where the peer answers
// nothing of the batch: a peer that answers a packet sends the
// acknowledgement with its answer, and a packet cut short gets no answer
// until its last byte comes, which would wait for the acknowledgement of
// the rest. A write the kernel holds for an acknowledgement the peer delays
// goes out at once (held_write.hpp).
class PacedSender {
 public:
  // For a socket with Nagle's algorithm on.
  void pace(int fd);
  bool paced() const { return paced_; }
  std::size_t send(int fd, ConstBuffers buffers, boost::system::error_code& ec);
  // Whether the peer answers a packet of the batch about to be sent.
  void expect_answer(bool answered) { may_shorten_ = !answered; }

 private:
  // Pushes out the write just sent if the kernel holds it for an overdue
  // acknowledgement (held_write.hpp), or the rest of a write cut short.
  void release_if_held_too_long(int fd);

  DelayedAckGuard guard_;
  std::chrono::steady_clock::time_point last_send_{};
  std::chrono::microseconds lowest_round_trip_{0};
  bool paced_ = false;
  bool may_shorten_ = true;
  // Whether the guard cut the last write short.
  bool completes_cut_ = false;
};

// Plain TCP: reads and writes are the socket's, without copies. With Nagle's
// algorithm on (no-delay off), writes are paced so that none waits for a
// delayed acknowledgement.
class TcpTransport {
 public:
  TcpTransport(Socket socket, bool nagle);

  Socket& socket() { return socket_; }
  std::string_view name() const { return "tcp"; }
  boost::asio::awaitable<boost::system::error_code> open(std::string& detail);
  std::size_t read_some(std::span<std::uint8_t> into, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> wait_readable();
  std::size_t write_some(ConstBuffers buffers, boost::system::error_code& ec);
  std::size_t write_parked(int fd, ConstBuffers buffers, boost::system::error_code& ec);
  void async_write(ConstBuffers buffers, WriteDone done);
  bool can_park() const { return true; }
  void goodbye() {}
  void expect_answer(bool answered) { sender_.expect_answer(answered); }

 private:
  Socket socket_;
  PacedSender sender_;
};

// Drops the first `n` bytes of `buffers`.
void drop_written(std::vector<boost::asio::const_buffer>& buffers, std::size_t n);

// Writes all of `buffers` by `write_some` (a transport's write without
// waiting), awaiting `wait_writable()` whenever it would block.
template <class WriteSome, class WaitWritable>
boost::asio::awaitable<boost::system::error_code> write_all(std::vector<boost::asio::const_buffer> buffers,
                                                            WriteSome write_some, WaitWritable wait_writable) {
  while (!buffers.empty()) {
    boost::system::error_code ec;
    drop_written(buffers, write_some(ConstBuffers(buffers), ec));
    if (ec == boost::asio::error::would_block) {
      if (const boost::system::error_code waited = co_await wait_writable()) co_return waited;
    } else if (ec) {
      co_return ec;
    }
  }
  co_return boost::system::error_code{};
}

// write_all on `executor`, calling `done` with its outcome, or no_memory
// should it throw: a transport's async_write.
template <class Executor, class WriteSome, class WaitWritable>
void spawn_write_all(const Executor& executor, ConstBuffers buffers, WriteSome write_some,
                     WaitWritable wait_writable, WriteDone done) {
  boost::asio::co_spawn(executor,
                        write_all(std::vector<boost::asio::const_buffer>(buffers.begin(), buffers.end()),
                                  std::move(write_some), std::move(wait_writable)),
                        [done = std::move(done)](std::exception_ptr fault, boost::system::error_code ec) {
                          done(fault ? make_error_code(boost::asio::error::no_memory) : ec);
                        });
}

}  // namespace mqtt::net
