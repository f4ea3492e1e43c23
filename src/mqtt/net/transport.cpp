#include "mqtt/net/transport.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "mqtt/net/held_write.hpp"

namespace mqtt::net {

namespace asio = boost::asio;

namespace {

// Buffers one write takes at once, as Asio's would.
constexpr std::size_t max_write_buffers = 64;

}  // namespace

void drop_written(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  std::size_t done = 0;
  while (done < buffers.size() && n >= buffers[done].size()) n -= buffers[done++].size();
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(done));
  if (n > 0) buffers.front() += n;
}

void PacedSender::pace(int fd) {
  paced_ = true;
  // Without the option (kernels before 3.12) writes may merge, and the
  // guard only guesses.
  const int lowest = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowest, sizeof lowest);
}

std::size_t PacedSender::send(int fd, ConstBuffers buffers, boost::system::error_code& ec) {
  if (!paced_) return send_without_waiting(fd, buffers, ec);
  std::size_t total = 0;
  for (std::size_t i = 0; i < buffers.size() && i < max_write_buffers; ++i) total += buffers[i].size();
  const std::size_t allowed = may_shorten_ ? guard_.allowed(total) : total;
  std::size_t n = 0;
  if (allowed == total) {
    n = send_without_waiting(fd, buffers, ec, MSG_EOR);
  } else {
    // One byte less; it goes with the next write.
    std::array<asio::const_buffer, max_write_buffers> cut{};
    std::size_t count = 0;
    for (std::size_t taken = 0; taken < allowed; ++count) {
      const std::size_t size = std::min(buffers[count].size(), allowed - taken);
      cut[count] = asio::const_buffer(buffers[count].data(), size);
      taken += size;
    }
    n = send_without_waiting(fd, ConstBuffers(cut.data(), count), ec, MSG_EOR);
  }
  if (n > 0) {
    guard_.sent(n);
    release_if_held_too_long(fd);
    completes_cut_ = allowed != total && n == allowed;
  }
  return n;
}

void PacedSender::release_if_held_too_long(int fd) {
  const auto now = std::chrono::steady_clock::now();
  const auto pause = std::chrono::duration_cast<std::chrono::microseconds>(now - last_send_);
  last_send_ = now;
  // The rest of a write cut short waits for the acknowledgement of the cut
  // part, which a receiver in TCP's interactive mode delays all the same:
  // the byte it lacks to finish its packet goes at once.
  if (completes_cut_) {
    if (unsent_bytes(fd) > 0) push_held(fd);
    return;
  }
  // The round trip known so far spares the look at the queue; the kernel's
  // latest figure decides.
  if (!acknowledgement_overdue(pause, lowest_round_trip_) || unsent_bytes(fd) == 0) return;
  lowest_round_trip_ = lowest_round_trip(fd);
  if (acknowledgement_overdue(pause, lowest_round_trip_)) push_held(fd);
}

TcpTransport::TcpTransport(Socket socket, bool nagle) : socket_(std::move(socket)) {
  if (nagle) sender_.pace(socket_.native_handle());
}

asio::awaitable<boost::system::error_code> TcpTransport::open(std::string&) { co_return boost::system::error_code{}; }

std::size_t send_without_waiting(int fd, ConstBuffers buffers, boost::system::error_code& ec, int flags) {
  std::array<iovec, max_write_buffers> iov{};
  const std::size_t count = std::min(buffers.size(), iov.size());
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(buffers[i].data());
    iov[i].iov_len = buffers[i].size();
  }
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
    if (n >= 0) {
      ec.clear();
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? make_error_code(asio::error::would_block)
                                                   : boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

std::size_t TcpTransport::read_some(std::span<std::uint8_t> into, boost::system::error_code& ec) {
  if (!socket_.non_blocking()) {
    socket_.non_blocking(true, ec);
    if (ec) return 0;
  }
  return socket_.read_some(asio::buffer(into.data(), into.size()), ec);
}

asio::awaitable<boost::system::error_code> TcpTransport::wait_readable() {
  const auto [ec] = co_await socket_.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

std::size_t TcpTransport::write_some(ConstBuffers buffers, boost::system::error_code& ec) {
  return sender_.send(socket_.native_handle(), buffers, ec);
}

std::size_t TcpTransport::write_parked(int fd, ConstBuffers buffers, boost::system::error_code& ec) {
  return sender_.send(fd, buffers, ec);
}

void TcpTransport::async_write(ConstBuffers buffers, WriteDone done) {
  if (sender_.paced()) {
    // Every write through the pacing, never merged by Asio's own sends.
    auto write = [this](ConstBuffers left, boost::system::error_code& ec) {
      return sender_.send(socket_.native_handle(), left, ec);
    };
    auto wait_writable = [this]() -> asio::awaitable<boost::system::error_code> {
      const auto [ec] = co_await socket_.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    };
    spawn_write_all(socket_.get_executor(), buffers, write, wait_writable, std::move(done));
    return;
  }
  auto complete = [done = std::move(done)](const boost::system::error_code& ec, std::size_t) { done(ec); };
  // A write of one buffer spares the copy of the buffer list that the write
  // operation would make.
  if (buffers.size() == 1) {
    asio::async_write(socket_, buffers.front(), std::move(complete));
  } else {
    asio::async_write(socket_, buffers, std::move(complete));
  }
}

}  // namespace mqtt::net
