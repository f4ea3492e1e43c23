#include "mqtt/net/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace mqtt::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The most plaintext one record carries: gathering up to it gives OpenSSL
// whole records to write.
constexpr std::size_t max_record = 16 * 1024;

// The outcome of an OpenSSL call that did not succeed, as an error code.
error_code failure_of(SSL* ssl, int result, bool& wants_other_direction, bool reading) {
  const int reason = SSL_get_error(ssl, result);
  wants_other_direction = false;
  switch (reason) {
    case SSL_ERROR_WANT_READ:
      wants_other_direction = !reading;
      return asio::error::would_block;
    case SSL_ERROR_WANT_WRITE:
      wants_other_direction = reading;
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      const int saved = errno;
      ERR_clear_error();
      // No error of the system's: the peer closed without close_notify.
      if (saved == 0) return asio::error::eof;
      return error_code(saved, boost::system::system_category());
    }
    default:
      ERR_clear_error();
      return asio::error::connection_aborted;
  }
}

// OpenSSL's socket BIO writes with write(2): to a peer that has gone, that
// raises SIGPIPE, which ends the process. This one sends with MSG_NOSIGNAL,
// as Asio does, and is OpenSSL's socket BIO otherwise.
int write_without_signal(BIO* bio, const char* data, int size) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  errno = 0;
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

BIO_METHOD* socket_without_signal() {
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                    "socket without SIGPIPE");
    if (made == nullptr) return made;
    BIO_meth_set_write(made, write_without_signal);
    BIO_meth_set_read(made, BIO_meth_get_read(socket));
    BIO_meth_set_puts(made, BIO_meth_get_puts(socket));
    BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(made, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(made, BIO_meth_get_destroy(socket));
    return made;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(Socket socket, const TlsContextPtr& context)
    : socket_(std::move(socket)), fd_(socket_.native_handle()), ssl_(SSL_new(context.get())) {
  BIO* bio = ssl_ == nullptr || socket_without_signal() == nullptr ? nullptr : BIO_new(socket_without_signal());
  if (bio == nullptr) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    throw std::runtime_error("cannot start a TLS session: " + take_openssl_errors());
  }
  BIO_set_fd(bio, fd_, BIO_NOCLOSE);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

asio::awaitable<error_code> TlsStream::handshake(std::string& detail) {
  if (!socket_.non_blocking()) {
    error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) co_return ec;
  }
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
      handshake_done_ = true;
      co_return error_code{};
    }
    const int reason = SSL_get_error(ssl_, result);
    Socket::wait_type wait;
    if (reason == SSL_ERROR_WANT_READ) {
      wait = Socket::wait_read;
    } else if (reason == SSL_ERROR_WANT_WRITE) {
      wait = Socket::wait_write;
    } else {
      detail = take_openssl_errors();
      if (detail.empty()) detail = reason == SSL_ERROR_SYSCALL ? "the client closed the connection" : "refused";
      co_return asio::error::connection_aborted;
    }
    const auto [ec] = co_await socket_.async_wait(wait, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
}

std::size_t TlsStream::read_some(std::span<std::uint8_t> into, error_code& ec) {
  ec.clear();
  std::size_t total = 0;
  while (total < into.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_, into.data() + total, into.size() - total, &n);
    if (result == 1) {
      total += n;
      read_wants_write_ = false;
      // Nothing left in OpenSSL's buffer: the socket is most likely empty
      // too, and trying it would cost a read that fails. The caller reads
      // again, or waits for the socket, as it does after a short read.
      if (!SSL_has_pending(ssl_)) break;
      continue;
    }
    const error_code failed = failure_of(ssl_, result, read_wants_write_, true);
    // Bytes already read are handed over first; an end or error shows again
    // at the next call.
    if (total == 0) ec = failed;
    break;
  }
  return total;
}

std::size_t TlsStream::write_some(ConstBuffers buffers, error_code& ec) {
  ec.clear();
  // Gathered here: OpenSSL writes from one buffer, and the copy is
  // encrypted at once, so one staging buffer serves the loop's connections.
  thread_local std::vector<std::uint8_t> staging;
  std::size_t total = 0;
  std::size_t index = 0;
  std::size_t offset = 0;  // into buffers[index]
  while (index < buffers.size()) {
    staging.clear();
    std::size_t i = index;
    std::size_t o = offset;
    while (i < buffers.size() && staging.size() < max_record) {
      const auto* data = static_cast<const std::uint8_t*>(buffers[i].data()) + o;
      const std::size_t take = std::min(buffers[i].size() - o, max_record - staging.size());
      staging.insert(staging.end(), data, data + take);
      o += take;
      if (o == buffers[i].size()) {
        ++i;
        o = 0;
      }
    }
    if (staging.empty()) break;
    ERR_clear_error();
    std::size_t n = 0;
    const int result = SSL_write_ex(ssl_, staging.data(), staging.size(), &n);
    if (result != 1) {
      const error_code failed = failure_of(ssl_, result, write_wants_read_, false);
      if (total == 0) ec = failed;
      break;
    }
    write_wants_read_ = false;
    total += n;
    // Moves on by what OpenSSL took, which with partial writes may be less
    // than the staged bytes.
    while (n > 0) {
      const std::size_t step = std::min(n, buffers[index].size() - offset);
      offset += step;
      n -= step;
      if (offset == buffers[index].size()) {
        ++index;
        offset = 0;
      }
    }
  }
  return total;
}

void TlsStream::goodbye() {
  if (!handshake_done_ || said_goodbye_) return;
  said_goodbye_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);  // queued or sent as the socket allows; not waited for
  ERR_clear_error();
}

void teardown(boost::beast::role_type, TlsStream& stream, error_code& ec) {
  stream.goodbye();
  stream.next_layer().shutdown(Socket::shutdown_both, ec);
  stream.next_layer().close(ec);
}

TlsTransport::TlsTransport(Socket socket, const TlsContextPtr& context) : stream_(std::move(socket), context) {}

asio::awaitable<error_code> TlsTransport::open(std::string& detail) { return stream_.handshake(detail); }

std::size_t TlsTransport::read_some(std::span<std::uint8_t> into, error_code& ec) {
  return stream_.read_some(into, ec);
}

asio::awaitable<error_code> TlsTransport::wait_readable() {
  const auto [ec] =
      co_await stream_.next_layer().async_wait(stream_.wait_for_read(), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

std::size_t TlsTransport::write_some(ConstBuffers buffers, error_code& ec) { return stream_.write_some(buffers, ec); }

void TlsTransport::async_write(ConstBuffers buffers, WriteDone done) {
  // The buffers stay valid until done is called.
  auto write = [this](ConstBuffers left, error_code& ec) { return stream_.write_some(left, ec); };
  auto wait_writable = [this]() -> asio::awaitable<error_code> {
    const auto [ec] =
        co_await stream_.next_layer().async_wait(stream_.wait_for_write(), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  spawn_write_all(stream_.get_executor(), buffers, write, wait_writable, std::move(done));
}

}  // namespace mqtt::net
