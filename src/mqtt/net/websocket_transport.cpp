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
  ws_.binary(true);
  // Whole frames as written: no fragments of Beast's choosing.
  ws_.auto_fragment(false);
  // Messages are read a piece at a time and never held whole: the MQTT
  // packet size limit is the bound that matters.
  ws_.read_message_max(0);
  ws_.write_buffer_bytes(8);
  auto [accept_error] = co_await ws_.async_accept(request, use_tuple);
  if (accept_error) {
    detail = "accepting the upgrade: " + accept_error.message();
    co_return accept_error;
  }
  upgraded_ = true;
  co_return error_code{};
}

template <class Next>
std::size_t WebSocketTransport<Next>::read_some(std::span<std::uint8_t> into, error_code& ec) {
  ec.clear();
  if (stash_begin_ == stash_end_) {
    ec = asio::error::would_block;
    return 0;
  }
  const std::size_t n = std::min<std::size_t>(into.size(), stash_end_ - stash_begin_);
  std::memcpy(into.data(), stash_.get() + stash_begin_, n);
  stash_begin_ += static_cast<std::uint32_t>(n);
  if (stash_begin_ == stash_end_) stash_begin_ = stash_end_ = 0;
  return n;
}

template <class Next>
asio::awaitable<error_code> WebSocketTransport<Next>::wait_readable() {
  if (stash_begin_ != stash_end_) co_return error_code{};
  if (!stash_) {
    stash_size_ = first_stash;
    stash_ = std::make_unique_for_overwrite<std::uint8_t[]>(stash_size_);
  }
  auto [ec, n] = co_await ws_.async_read_some(asio::buffer(stash_.get(), stash_size_), use_tuple);
  if (n == stash_size_ && stash_size_ < largest_stash) {
    // A full read suggests more is coming: a larger stash for the next one.
    auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{stash_size_} * 2);
    std::memcpy(larger.get(), stash_.get(), n);
    stash_ = std::move(larger);
    stash_size_ *= 2;
  }
  stash_begin_ = 0;
  stash_end_ = static_cast<std::uint32_t>(n);
  // Bytes that came with an end are handed out first; the end shows at the
  // next wait.
  if (ec && n > 0) co_return error_code{};
  if (ec == websocket::error::closed) co_return make_error_code(asio::error::eof);
  co_return ec;
}

template <class Next>
std::size_t WebSocketTransport<Next>::write_some(ConstBuffers, error_code& ec) {
  // Every write is a frame of Beast's: asynchronous.
  ec = asio::error::would_block;
  return 0;
}

template <class Next>
void WebSocketTransport<Next>::async_write(ConstBuffers buffers, WriteDone done) {
  ws_.async_write(buffers, [done = std::move(done)](const error_code& ec, std::size_t) { done(ec); });
}

template <class Next>
void WebSocketTransport<Next>::goodbye() {
  if (!upgraded_ || said_goodbye_ || !ws_.is_open()) return;
  said_goodbye_ = true;
  // A close frame, status 1000, written without waiting: the connection is
  // closing and no other write is under way.
  static constexpr std::uint8_t close_frame[] = {0x88, 0x02, 0x03, 0xE8};
  const asio::const_buffer frame(close_frame, sizeof close_frame);
  error_code ignored;
  if constexpr (std::is_same_v<Next, TlsStream>) {
    ws_.next_layer().write_some(ConstBuffers(&frame, 1), ignored);
    ws_.next_layer().goodbye();
  } else {
    send_without_waiting(ws_.next_layer().native_handle(), ConstBuffers(&frame, 1), ignored);
  }
}

template class WebSocketTransport<Socket>;
template class WebSocketTransport<TlsStream>;

}  // namespace mqtt::net
