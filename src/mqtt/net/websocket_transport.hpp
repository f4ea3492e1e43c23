#pragma once
// MQTT over WebSocket (RFC 6455, through Beast), on plain TCP or on TLS: the
// upgrade request must ask for the listener's path and the "mqtt"
// subprotocol, which the answer echoes; MQTT bytes travel in binary frames,
// a packet may span frames and a frame may hold several packets. Beast
// answers pings and close frames.
//
// A WebSocket connection cannot park: Beast keeps a read pending on the
// socket, and with it a small buffer of decoded bytes, while it is idle.
// Beast's own write buffer (for masking and fragments, neither of which a
// server writing whole frames uses) is kept at its smallest.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "mqtt/engine/settings.hpp"
#include "mqtt/net/tls_stream.hpp"
#include "mqtt/net/transport.hpp"

namespace mqtt::net {

template <class Next>
class WebSocketTransport {
 public:
  // Next is Socket (ws) or TlsStream (wss, with the certificate pair). The
  // upgrade follows `settings` (websocket_path, upgrade_header_limit), which
  // outlive the transport.
  template <class... NextArgs>
  WebSocketTransport(const ListenerSettings& settings, Socket socket, NextArgs&&... next_args)
      : settings_(settings),
        ws_(std::move(socket), std::forward<NextArgs>(next_args)...) {}

  Socket& socket();
  std::string_view name() const;
  boost::asio::awaitable<boost::system::error_code> open(std::string& detail);
  std::size_t read_some(std::span<std::uint8_t> into, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> wait_readable();
  std::size_t write_some(ConstBuffers buffers, boost::system::error_code& ec);
  // Never parked.
  std::size_t write_parked(int, ConstBuffers buffers, boost::system::error_code& ec) { return write_some(buffers, ec); }
  void async_write(ConstBuffers buffers, WriteDone done);
  bool can_park() const { return false; }
  void goodbye();

 private:
  // Decoded bytes read ahead by the pending read, handed out by read_some:
  // small while the connection is quiet, doubled while reads fill it.
  static constexpr std::uint32_t first_stash = 512;
  static constexpr std::uint32_t largest_stash = 64 * 1024;

  const ListenerSettings& settings_;
  boost::beast::websocket::stream<Next> ws_;
  std::unique_ptr<std::uint8_t[]> stash_;
  std::uint32_t stash_size_ = 0;
  std::uint32_t stash_begin_ = 0;
  std::uint32_t stash_end_ = 0;
  bool upgraded_ = false;
  bool said_goodbye_ = false;
};

extern template class WebSocketTransport<Socket>;
extern template class WebSocketTransport<TlsStream>;

}  // namespace mqtt::net
