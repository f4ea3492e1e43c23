#include "mqtt/net/websocket_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace mqtt::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view subprotocol = "mqtt";

// Whether the comma-separated Sec-WebSocket-Protocol list offers `wanted`.
bool offers(std::string_view list, std::string_view wanted) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == wanted) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Why the upgrade request is refused, with the status to answer; nothing
// when it is a valid MQTT upgrade.
struct Refusal {
  http::status status;
  std::string_view reason;
};

std::optional<Refusal> check_upgrade(const http::request<http::empty_body>& request, std::string_view path) {
  std::string_view target = request.target();
  target = target.substr(0, target.find('?'));
  if (target != path) return Refusal{http::status::not_found, "no WebSocket endpoint at this path"};
  if (!websocket::is_upgrade(request)) return Refusal{http::status::upgrade_required, "a WebSocket upgrade is required"};
  if (!offers(request[http::field::sec_websocket_protocol], subprotocol)) {
    return Refusal{http::status::bad_request, "the mqtt subprotocol is required"};
  }
  return std::nullopt;
}

}  // namespace

template <class Next>
Socket& WebSocketTransport<Next>::socket() {
  return beast::get_lowest_layer(ws_);
}

template <class Next>
std::string_view WebSocketTransport<Next>::name() const {
  return std::is_same_v<Next, TlsStream> ? "wss" : "ws";
}

template <class Next>
asio::awaitable<error_code> WebSocketTransport<Next>::open(std::string& detail) {
  if constexpr (std::is_same_v<Next, TlsStream>) {
    if (const error_code ec = co_await ws_.next_layer().handshake(detail)) co_return ec;
  }
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings_.upgrade_header_limit, UINT32_MAX)));
  parser.body_limit(0);
  auto [read_error, ignored] = co_await http::async_read(ws_.next_layer(), buffer, parser, use_tuple);
  if (read_error) {
    detail = "reading the upgrade request: " + read_error.message();
    if (read_error == http::error::header_limit || read_error == http::error::body_limit) {
      http::response<http::string_body> answer{http::status::request_header_fields_too_large, 11};
      answer.keep_alive(false);
      answer.prepare_payload();
      co_await http::async_write(ws_.next_layer(), answer, use_tuple);
    }
    co_return read_error;
  }
  const http::request<http::empty_body>& request = parser.get();
  if (const std::optional<Refusal> refusal = check_upgrade(request, settings_.websocket_path)) {
    detail = std::string(refusal->reason);
    http::response<http::string_body> answer{refusal->status, request.version()};
    answer.set(http::field::content_type, "text/plain");
    answer.keep_alive(false);
    answer.body() = std::string(refusal->reason) + "\n";
    answer.prepare_payload();
    co_await http::async_write(ws_.next_layer(), answer, use_tuple);
    co_return make_error_code(asio::error::connection_refused);
  }
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::sec_websocket_protocol, subprotocol);
    response.erase(http::field::server);
  }));
  auto [accept_error] = co_await ws_.async_accept(request, use_tuple);
  if (accept_error) {
    detail = "accepting the upgrade: " + accept_error.message();
    co_return accept_error;
  }
  upgraded_ = true;
  co_return error_code{};
}

template <class Next>
std::size_t WebSocketTransport<Next>::raw_read(std::span<std::uint8_t> into, error_code& ec) {
  if constexpr (over_tls) {
    return ws_.next_layer().read_some(into, ec);
  } else {
    Socket& s = ws_.next_layer();
    if (!s.non_blocking()) {
      s.non_blocking(true, ec);
      if (ec) return 0;
    }
    return s.read_some(asio::buffer(into.data(), into.size()), ec);
  }
}

template <class Next>
std::size_t WebSocketTransport<Next>::raw_write(int fd, ConstBuffers buffers, error_code& ec) {
  if constexpr (over_tls) {
    return ws_.next_layer().write_some(buffers, ec);  // OpenSSL has the descriptor
  } else {
    return sender_.send(fd, buffers, ec);
  }
}

template <class Next>
std::size_t WebSocketTransport<Next>::read_some(std::span<std::uint8_t> into, error_code& ec) {
  ec.clear();
  if (ended_) {
    ec = asio::error::eof;
    return 0;
  }
  std::size_t out = 0;
  while (out < into.size()) {
    // Raw bytes land where their data will be; the decoder moves the data
    // down over the frame heads.
    const std::span<std::uint8_t> room = into.subspan(out);
    error_code read_error;
    const std::size_t n = raw_read(room, read_error);
    if (read_error) {
      if (out == 0) ec = read_error;
      break;
    }
    std::string replies;
    const FrameDecoder::Result decoded = decoder_.decode(room.first(n), replies);
    out += decoded.payload;
    if (!replies.empty()) {
      control_out_ += replies;
      error_code ignored;
      flush_control(socket().native_handle(), ignored);
    }
    if (decoded.ended) {
      ended_ = true;
      said_close_ = true;  // the decoder answered with a close
      break;
    }
    // A short read: the stream had nothing more.
    if (n < room.size()) break;
  }
  if (out == 0 && !ec) {
    ec = ended_ ? make_error_code(asio::error::eof) : make_error_code(asio::error::would_block);
  }
  return out;
}

template <class Next>
asio::awaitable<error_code> WebSocketTransport<Next>::wait_readable() {
  Socket::wait_type wait = Socket::wait_read;
  if constexpr (over_tls) wait = ws_.next_layer().wait_for_read();
  auto [ec] = co_await socket().async_wait(wait, use_tuple);
  co_return ec;
}

template <class Next>
void WebSocketTransport<Next>::flush_control(int fd, error_code& ec) {
  // Never inside a data frame: a control frame goes between two.
  if (control_out_.empty() || frame_left_ > 0) return;
  const asio::const_buffer pending(control_out_.data(), control_out_.size());
  const std::size_t n = raw_write(fd, ConstBuffers(&pending, 1), ec);
  control_out_.erase(0, n);
}

template <class Next>
std::size_t WebSocketTransport<Next>::write_frame(int fd, ConstBuffers buffers, error_code& ec) {
  ec.clear();
  if (frame_left_ == 0) {
    // Control frames waiting go first, between frames.
    flush_control(fd, ec);
    if (!control_out_.empty()) {
      if (!ec) ec = asio::error::would_block;
      return 0;
    }
    // A new frame for all of the batch: the connection hands the rest of
    // the same batch until it is written.
    frame_left_ = asio::buffer_size(buffers);
    head_size_ = static_cast<std::uint8_t>(frame_head(binary_opcode, frame_left_, head_));
    head_sent_ = 0;
  }
  std::array<asio::const_buffer, 64> gather;
  std::size_t count = 0;
  if (head_sent_ < head_size_) gather[count++] = asio::const_buffer(head_.data() + head_sent_, head_size_ - head_sent_);
  for (std::size_t i = 0; i < buffers.size() && count < gather.size(); ++i) gather[count++] = buffers[i];
  const std::size_t n = raw_write(fd, ConstBuffers(gather.data(), count), ec);
  const std::size_t head_part = std::min<std::size_t>(n, head_size_ - head_sent_);
  head_sent_ = static_cast<std::uint8_t>(head_sent_ + head_part);
  const std::size_t payload = n - head_part;
  frame_left_ -= payload;
  if (frame_left_ == 0) flush_control(fd, ec);
  return payload;
}

template <class Next>
std::size_t WebSocketTransport<Next>::write_some(ConstBuffers buffers, error_code& ec) {
  return write_frame(socket().native_handle(), buffers, ec);
}

template <class Next>
std::size_t WebSocketTransport<Next>::write_parked(int fd, ConstBuffers buffers, error_code& ec) {
  return write_frame(fd, buffers, ec);
}

template <class Next>
void WebSocketTransport<Next>::async_write(ConstBuffers buffers, WriteDone done) {
  // The rest of the frame, then the control frames that came meanwhile. The
  // buffers stay valid until done is called.
  auto write = [this](ConstBuffers left, error_code& ec) { return write_frame(socket().native_handle(), left, ec); };
  auto wait_writable = [this]() -> asio::awaitable<error_code> {
    Socket::wait_type wait = Socket::wait_write;
    if constexpr (over_tls) wait = ws_.next_layer().wait_for_write();
    auto [ec] = co_await socket().async_wait(wait, use_tuple);
    co_return ec;
  };
  spawn_write_all(socket().get_executor(), buffers, write, wait_writable,
                  [this, done = std::move(done)](const error_code& ec) {
                    if (!ec) {
                      error_code ignored;
                      flush_control(socket().native_handle(), ignored);
                    }
                    done(ec);
                  });
}

template <class Next>
bool WebSocketTransport<Next>::can_park() const {
  if constexpr (over_tls) {
    return upgraded_ && ws_.next_layer().wait_for_read() == Socket::wait_read;
  } else {
    return upgraded_;
  }
}

template <class Next>
void WebSocketTransport<Next>::goodbye() {
  if (!upgraded_ || said_close_ || frame_left_ > 0) return;
  said_close_ = true;
  control_out_ += close_frame(1000);
  error_code ignored;
  flush_control(socket().native_handle(), ignored);
  if constexpr (over_tls) ws_.next_layer().goodbye();
}

template class WebSocketTransport<Socket>;
template class WebSocketTransport<TlsStream>;

}  // namespace mqtt::net
