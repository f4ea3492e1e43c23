#pragma once
// The HTTP/1.1 server: accepts connections and answers their requests from a
// Router.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <openssl/types.h>
#include <string_view>

#include "api/http/client_address.hpp"
#include "api/http/router.hpp"

namespace zarnic::api::http {

struct ServerSettings {
  // To receive a complete request head, counted from the connection's start
  // or from the end of the previous response (the keep-alive idle time).
  std::chrono::milliseconds header_timeout{30'000};
  // To receive a complete body once a handler asks for it.
  std::chrono::milliseconds body_timeout{30'000};
  // To send a response.
  std::chrono::milliseconds write_timeout{30'000};
  // How long a closing connection keeps swallowing input the client still
  // sends, so that the client sees the response instead of a reset.
  std::chrono::milliseconds linger_timeout{2'000};
  // Largest request head; a larger one is answered 431.
  std::uint32_t header_limit = 64 * 1024;
  // Largest body a handler may read; a larger one is answered 413.
  std::uint64_t body_limit = 2 * 1024 * 1024;
  // Largest unread body that is skipped to keep the connection; a larger or
  // chunked unread body closes the connection after the response.
  std::uint64_t drain_limit = 64 * 1024;
  // Open connections in all, and from one peer address; a connection over
  // either is closed as soon as it is accepted. 0: no limit.
  std::uint64_t max_connections = 4'096;
  std::uint64_t max_connections_per_address = 256;
  // Peers whose X-Forwarded-For names the client (Request::client_address).
  // Their connections count only towards max_connections, since every client
  // behind such a proxy shares its address.
  TrustedProxies trusted_proxies;
  // HTTPS: the TLS context of the moment (OpenSSL's SSL_CTX), asked for each
  // new connection, so that a renewed certificate takes effect; unset: plain
  // HTTP. The TLS handshake is held to header_timeout.
  std::function<std::shared_ptr<ssl_ctx_st>()> tls_context;
  // Told of each answered request: the pattern of the route that matched
  // (empty when none did), the status sent, and the time from the complete
  // request head to the answer written. Called on the connection's strand;
  // unset: nobody is.
  std::function<void(std::string_view route, unsigned status, std::chrono::steady_clock::duration took)> observe;
};

// Accepts connections on `acceptor` until it is closed, serving each on its
// own strand: HTTP/1.1 keep-alive and pipelining (answered in order),
// HTTP/1.0, HEAD. A request body is read only when the handler asks for it.
// A handler that throws is answered 500 {"error":"internal error"}; the
// server and the other connections carry on. A connection over the
// connection limits is closed unanswered, with a WARN line at most every few
// seconds however many are refused. Returns when the acceptor is closed;
// failed accepts (such as running out of descriptors) are retried after a
// short pause, logged the same way.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                   ServerSettings settings = {});

}  // namespace zarnic::api::http
