#pragma once
// One client's byte stream to the broker: plain TCP, or MQTT over WebSocket
// (an upgrade to /mqtt with the "mqtt" subprotocol, binary frames). The load
// client above it is the same for both; only this part differs.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "ws_load/options.hpp"

namespace zarnic::mqtt_ws_load {

using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

class Link {
 public:
  Link(Executor executor, Transport transport);

  // Connects to 127.0.0.1:port and, for ws, upgrades the connection; the
  // error says which step failed.
  boost::asio::awaitable<std::string> open(std::uint16_t port);

  // Some of the bytes the broker sent: for ws, of one frame's payload at most.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(boost::asio::mutable_buffer into);

  // All of `bytes`; for ws, as one binary frame. One write at a time.
  boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer bytes);

  // Closes the socket at once; pending reads and writes end with
  // operation_aborted.
  void close();

 private:
  Socket& socket() { return ws_.next_layer(); }

  Transport transport_;
  // For tcp the socket under the WebSocket layer is used directly and the
  // layer itself stays unused.
  boost::beast::websocket::stream<Socket> ws_;
};

}  // namespace zarnic::mqtt_ws_load
