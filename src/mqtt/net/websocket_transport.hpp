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
class WebSocketTransport final : public Transport {
 public:
  // Next is Socket (ws) or TlsStream (wss, with the certificate pair). The
  // upgrade follows `settings` (websocket_path, upgrade_header_limit), which
  // outlive the transport.
  template <class... NextArgs>
  WebSocketTransport(const ListenerSettings& settings, Socket socket, NextArgs&&... next_args)
      : Transport(socket.native_handle()),
        settings_(settings),
        ws_(std::move(socket), std::forward<NextArgs>(next_args)...) {}

  Socket& socket() override;
  std::string_view name() const override;
  boost::asio::awaitable<boost::system::error_code> open(std::string& detail) override;
  std::size_t read_some(std::span<std::uint8_t> into, boost::system::error_code& ec) override;
  boost::asio::awaitable<boost::system::error_code> wait_readable() override;
  std::size_t write_some(ConstBuffers buffers, boost::system::error_code& ec) override;
  void async_write(ConstBuffers buffers, WriteDone done) override;
  bool can_park() const override { return false; }
  void goodbye() override;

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
