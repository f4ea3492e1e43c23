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
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "mqtt/net/loops.hpp"

namespace mqtt::net {

// The socket's loop runs one handler at a time (an io_context run by one
// thread): a connection's handlers need no strand.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;
using ConstBuffers = std::span<const boost::asio::const_buffer>;
using WriteDone = std::function<void(const boost::system::error_code&)>;

class Transport {
 public:
  explicit Transport(int fd) : fd_(fd) {}
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The TCP socket beneath; its executor is the connection's loop.
  virtual Socket& socket() = 0;
  // The socket's descriptor, also while the parking lot holds it.
  int fd() const { return fd_; }
  // What the transport is, for log lines: "tcp", "tls", "ws", "wss".
  virtual std::string_view name() const = 0;

  // What comes before the first MQTT byte: the TLS handshake, the WebSocket
  // upgrade. An error ends the connection; `detail` then says why, for the
  // log.
  virtual boost::asio::awaitable<boost::system::error_code> open(std::string& detail);

  // Reads what has arrived, without waiting; would_block when nothing has.
  virtual std::size_t read_some(std::span<std::uint8_t> into, boost::system::error_code& ec) = 0;
  // Completes when read_some may have bytes, or an end or error to report;
  // with operation_aborted when the socket's operations were cancelled.
  virtual boost::asio::awaitable<boost::system::error_code> wait_readable() = 0;

  // Writes what it can of `buffers` at once; would_block when nothing went.
  virtual std::size_t write_some(ConstBuffers buffers, boost::system::error_code& ec) = 0;
  // Writes all of `buffers`, which stay valid until then, and calls `done`
  // on the socket's loop. One at a time.
  virtual void async_write(ConstBuffers buffers, WriteDone done) = 0;

  // Whether the connection may park while it waits for input.
  virtual bool can_park() const = 0;
  // The stream's own goodbye before the socket closes (TLS close_notify, a
  // WebSocket close frame), written without waiting: best effort.
  virtual void goodbye() {}

 private:
  int fd_;
};

// Plain TCP: reads and writes are the socket's, without copies.
class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(Socket socket);

  Socket& socket() override { return socket_; }
  std::string_view name() const override { return "tcp"; }
  std::size_t read_some(std::span<std::uint8_t> into, boost::system::error_code& ec) override;
  boost::asio::awaitable<boost::system::error_code> wait_readable() override;
  std::size_t write_some(ConstBuffers buffers, boost::system::error_code& ec) override;
  void async_write(ConstBuffers buffers, WriteDone done) override;
  bool can_park() const override { return true; }

 private:
  Socket socket_;
};

// Writes `buffers` to the descriptor without waiting, as a socket's
// write_some would; would_block when nothing went.
std::size_t send_without_waiting(int fd, ConstBuffers buffers, boost::system::error_code& ec);

}  // namespace mqtt::net
