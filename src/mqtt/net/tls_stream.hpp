#pragma once
// TLS on a connection's socket: OpenSSL reads and writes the descriptor
// itself, without waiting, and the stream waits for the socket in Asio when
// OpenSSL wants to read or write. No buffer of the stream's own: an idle
// connection holds the OpenSSL session (its record buffers given back) and
// nothing else, so it may park like a plain one.
//
// Besides the non-blocking calls the connection uses, the stream is an Asio
// AsyncReadStream and AsyncWriteStream, for Beast's WebSocket on top.

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "mqtt/net/tls_context.hpp"
#include "mqtt/net/transport.hpp"

namespace mqtt::net {

class TlsStream {
 public:
  using executor_type = LoopExecutor;
  using next_layer_type = Socket;
  using lowest_layer_type = Socket;

  // A server-side session on `socket`; `context` is the certificate pair of
  // the moment.
  TlsStream(Socket socket, const TlsContextPtr& context);
  ~TlsStream();
  TlsStream(TlsStream&&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& next_layer() { return socket_; }
  Socket& lowest_layer() { return socket_; }

  // The TLS handshake, waiting for the socket as it needs; the error
  // names what OpenSSL found.
  boost::asio::awaitable<boost::system::error_code> handshake(std::string& detail);
  bool handshake_done() const { return handshake_done_; }

  // Decrypted bytes, as many as fit and are there, without waiting;
  // would_block when none, eof at the peer's close_notify or end of stream.
  // Stops early once OpenSSL holds nothing more: a short read then says the
  // socket had nothing more either, as for plain TCP.
  std::size_t read_some(std::span<std::uint8_t> into, boost::system::error_code& ec);
  // Writes as much of `buffers` as the socket takes now, a record at a time;
  // would_block when nothing went. A write that would block must be
  // repeated with the same bytes first, as OpenSSL requires: the buffer list
  // of a connection only moves on by what was written, so it is.
  std::size_t write_some(ConstBuffers buffers, boost::system::error_code& ec);
  // What the socket must become for the last call that would block to go
  // on: readable, or writable (TLS may need to write while reading, and the
  // reverse).
  Socket::wait_type wait_for_read() const { return read_wants_write_ ? Socket::wait_write : Socket::wait_read; }
  Socket::wait_type wait_for_write() const { return write_wants_read_ ? Socket::wait_read : Socket::wait_write; }

  // Sends close_notify without waiting; once, and only after the handshake.
  void goodbye();

  // AsyncReadStream.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, waited = false](auto& self, boost::system::error_code wait_error = {}) mutable {
          if (waited && wait_error) return self.complete(wait_error, 0);
          const boost::asio::mutable_buffer first = boost::asio::buffer_sequence_begin(buffers) ==
                                                            boost::asio::buffer_sequence_end(buffers)
                                                        ? boost::asio::mutable_buffer()
                                                        : *boost::asio::buffer_sequence_begin(buffers);
          if (first.size() == 0) {
            if (!waited) return boost::asio::post(socket_.get_executor(), [s = std::move(self)]() mutable { s.complete({}, 0); });
            return self.complete({}, 0);
          }
          boost::system::error_code ec;
          const std::size_t n = read_some(std::span(static_cast<std::uint8_t*>(first.data()), first.size()), ec);
          if (ec == boost::asio::error::would_block) {
            waited = true;
            return socket_.async_wait(wait_for_read(), std::move(self));
          }
          if (!waited) {
            // Completions never run inside the initiating call.
            return boost::asio::post(socket_.get_executor(),
                                     [s = std::move(self), ec, n]() mutable { s.complete(ec, n); });
          }
          self.complete(ec, n);
        },
        token, socket_);
  }

  // AsyncWriteStream.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, waited = false](auto& self, boost::system::error_code wait_error = {}) mutable {
          if (waited && wait_error) return self.complete(wait_error, 0);
          boost::asio::const_buffer list[16];
          std::size_t count = 0;
          for (auto it = boost::asio::buffer_sequence_begin(buffers);
               it != boost::asio::buffer_sequence_end(buffers) && count < std::size(list); ++it) {
            if (boost::asio::const_buffer(*it).size() > 0) list[count++] = *it;
          }
          boost::system::error_code ec;
          const std::size_t n = count == 0 ? 0 : write_some(ConstBuffers(list, count), ec);
          if (ec == boost::asio::error::would_block) {
            waited = true;
            return socket_.async_wait(wait_for_write(), std::move(self));
          }
          if (!waited) {
            return boost::asio::post(socket_.get_executor(),
                                     [s = std::move(self), ec, n]() mutable { s.complete(ec, n); });
          }
          self.complete(ec, n);
        },
        token, socket_);
  }

 private:
  Socket socket_;
  int fd_;
  SSL* ssl_;
  bool handshake_done_ = false;
  bool read_wants_write_ = false;
  bool write_wants_read_ = false;
  bool said_goodbye_ = false;
};

// Beast's WebSocket closes its next layer through these.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  boost::system::error_code ec;
  teardown(role, stream, ec);
  boost::asio::post(stream.get_executor(), [h = std::forward<Handler>(handler), ec]() mutable { h(ec); });
}

// MQTT over TLS.
class TlsTransport {
 public:
  TlsTransport(Socket socket, const TlsContextPtr& context);

  Socket& socket() { return stream_.next_layer(); }
  std::string_view name() const { return "tls"; }
  boost::asio::awaitable<boost::system::error_code> open(std::string& detail);
  std::size_t read_some(std::span<std::uint8_t> into, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> wait_readable();
  std::size_t write_some(ConstBuffers buffers, boost::system::error_code& ec);
  // OpenSSL writes to the descriptor it was given, parked or not.
  std::size_t write_parked(int, ConstBuffers buffers, boost::system::error_code& ec) { return write_some(buffers, ec); }
  void async_write(ConstBuffers buffers, WriteDone done);
  // Parked, a connection waits for its socket to become readable: not while
  // TLS waits to write before it can read on.
  bool can_park() const { return stream_.wait_for_read() == Socket::wait_read; }
  void goodbye() { stream_.goodbye(); }

 private:
  TlsStream stream_;
};

}  // namespace mqtt::net
