#pragma once
// MQTT over WebSocket (RFC 6455), on plain TCP or on TLS: Beast answers the
// upgrade, which must ask for the listener's path and the "mqtt"
// subprotocol (echoed); after it, the transport frames on the stream itself
// (websocket_frames.hpp), as the plain transport reads and writes: whatever
// has arrived is read and decoded at once, and a batch goes out as one
// binary frame in one gather write. A packet may span frames and a frame
// may hold several packets. Without a pending read of its own, a WebSocket
// connection parks like a plain one.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "mqtt/engine/settings.hpp"
#include "mqtt/net/tls_stream.hpp"
#include "mqtt/net/transport.hpp"
#include "mqtt/net/websocket_frames.hpp"

namespace mqtt::net {

template <class Next>
class WebSocketTransport {
 public:
  // Next is Socket (ws) or TlsStream (wss, with the certificate pair). The
  // upgrade follows `settings` (websocket_path, upgrade_header_limit), which
  // outlive the transport.
  template <class... NextArgs>
  WebSocketTransport(const ListenerSettings& settings, Socket socket, NextArgs&&... next_args)
      : settings_(settings), ws_(std::move(socket), std::forward<NextArgs>(next_args)...) {
    // Nagle's algorithm on: paced as plain TCP is (transport.hpp). Over
    // TLS the records of one write leave one by one and are not.
    if constexpr (!over_tls) {
      if (!settings.tcp_nodelay) sender_.pace(ws_.next_layer().native_handle());
    }
  }

  Socket& socket();
  std::string_view name() const;
  boost::asio::awaitable<boost::system::error_code> open(std::string& detail);
  std::size_t read_some(std::span<std::uint8_t> into, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> wait_readable();
  std::size_t write_some(ConstBuffers buffers, boost::system::error_code& ec);
  std::size_t write_parked(int fd, ConstBuffers buffers, boost::system::error_code& ec);
  void async_write(ConstBuffers buffers, WriteDone done);
  bool can_park() const;
  void goodbye();
  void expect_answer(bool answered) { sender_.expect_answer(answered); }

 private:
  static constexpr bool over_tls = std::is_same_v<Next, TlsStream>;

  // The stream beneath, without waiting.
  std::size_t raw_read(std::span<std::uint8_t> into, boost::system::error_code& ec);
  std::size_t raw_write(int fd, ConstBuffers buffers, boost::system::error_code& ec);
  // Writes `buffers` as (the rest of) one binary frame.
  std::size_t write_frame(int fd, ConstBuffers buffers, boost::system::error_code& ec);
  // Sends the control frames waiting, between data frames only.
  void flush_control(int fd, boost::system::error_code& ec);

  const ListenerSettings& settings_;
  // Beast's stream: the upgrade, and the socket (or TLS stream) beneath.
  boost::beast::websocket::stream<Next> ws_;
  FrameDecoder decoder_;
  PacedSender sender_;  // over plain TCP
  std::string control_out_;     // pongs and a close not yet written
  std::uint64_t frame_left_ = 0;  // payload bytes of the frame being written
  std::array<std::uint8_t, 10> head_{};
  std::uint8_t head_size_ = 0;
  std::uint8_t head_sent_ = 0;
  bool upgraded_ = false;
  bool ended_ = false;      // a close came, or a fault: reads end
  bool said_close_ = false;
};

extern template class WebSocketTransport<Socket>;
extern template class WebSocketTransport<TlsStream>;

}  // namespace mqtt::net
