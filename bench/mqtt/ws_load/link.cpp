/*
 * Opens a client's connection to the broker and then moves its bytes, choosing the plain socket or
 * the WebSocket stream by the stored transport. open() has to succeed before reads and writes,
 * since it makes the TCP connection and, for ws, the upgrade that both rely on. Failures come back
 * as values: a text from open(), an error_code from the others.
 */
#include "ws_load/link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <string_view>

namespace zarnic::mqtt_ws_load {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// With as_tuple an await yields the error code as part of its result instead of throwing, so each
// caller below tests or returns it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view path = "/mqtt";
constexpr std::string_view subprotocol = "mqtt";

}  // namespace

Link::Link(Executor executor, Transport transport) : transport_(transport), ws_(Socket(executor)) {}

asio::awaitable<std::string> Link::open(std::uint16_t port) {
  const asio::ip::tcp::endpoint broker(asio::ip::address_v4::loopback(), port);
  if (auto [ec] = co_await socket().async_connect(broker, use_tuple); ec) {
    co_return "connecting to 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
  }
  socket().set_option(asio::ip::tcp::no_delay(true));
  // An empty string means success; for plain TCP the connection is ready here.
  if (transport_ == Transport::tcp) co_return std::string();

  // The decorator edits the upgrade request while the handshake builds it, so it has to be set
  // before async_handshake.
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(http::field::sec_websocket_protocol, subprotocol); }));
  // The mask of each client frame needs no cryptographic strength here.
  ws_.secure_prng(false);
  ws_.binary(true);
  // One write, one frame, as the plain socket's one write, one send.
  ws_.auto_fragment(false);
  // MQTT's own maximum packet size is the bound that matters.
  ws_.read_message_max(0);
  websocket::response_type response;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (auto [ec] = co_await ws_.async_handshake(response, host, path, use_tuple); ec) {
    co_return "WebSocket upgrade: " + ec.message();
  }
  // Beast's handshake succeeds without comparing subprotocols, so the answer's header is checked
  // here.
  if (response[http::field::sec_websocket_protocol] != subprotocol) {
    co_return "WebSocket upgrade: the answer did not choose the mqtt subprotocol";
  }
  co_return std::string();
}

asio::awaitable<std::pair<error_code, std::size_t>> Link::read_some(asio::mutable_buffer into) {
  if (transport_ == Transport::tcp) {
    auto [ec, n] = co_await socket().async_read_some(into, use_tuple);
    co_return std::pair{ec, n};
  }
  // Beast also handles ping and close frames inside this read; n counts payload bytes alone.
  auto [ec, n] = co_await ws_.async_read_some(into, use_tuple);
  co_return std::pair{ec, n};
}

asio::awaitable<error_code> Link::write(asio::const_buffer bytes) {
  if (transport_ == Transport::tcp) {
    auto [ec, n] = co_await asio::async_write(socket(), bytes, use_tuple);
    co_return ec;
  }
  auto [ec, n] = co_await ws_.async_write(bytes, use_tuple);
  co_return ec;
}

void Link::close() {
  // Taking an error_code keeps both calls from throwing, for instance when the socket was never
  // connected. No WebSocket close frame is sent.
  error_code ignored;
  socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

}  // namespace zarnic::mqtt_ws_load
