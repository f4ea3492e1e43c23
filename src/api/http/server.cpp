#include "api/http/server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "api/http/throttled_warning.hpp"
#include "error.hpp"
#include "log/log.hpp"

namespace zarnic::api::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using RequestParser = beast_http::request_parser<beast_http::string_body>;

// What became of the current request's body.
enum class BodyState { unread, read, failed };

// Everything the body reader of one request needs; lives while it is served.
template <class Stream>
struct BodyContext {
  Stream& stream;
  beast::flat_buffer& buffer;
  RequestParser& parser;
  const ServerSettings& settings;
  unsigned version;
  bool expect_continue;
  BodyState state = BodyState::unread;
};

constexpr std::string_view log_target = "zarnic::http";

// The open connections, in all and by peer address. Places are taken by the
// accept loop and given back by the connections, on any thread.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  // A connection's place in the table, given back when it is destroyed.
  class Place {
   public:
    Place(std::shared_ptr<ConnectionTable> table, std::optional<Address> address)
        : table_(std::move(table)), address_(std::move(address)) {}
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (table_) table_->release(address_);
    }

   private:
    std::shared_ptr<ConnectionTable> table_;
    std::optional<Address> address_;
  };

  ConnectionTable(std::uint64_t max_total, std::uint64_t max_per_address)
      : max_total_(max_total), max_per_address_(max_per_address) {}

  // A place for a connection from `peer`, or why there is none. A peer that
  // is a trusted proxy counts only towards the total.
  std::expected<Place, std::string> admit(const Address& peer, bool counts_per_address) {
    std::lock_guard lock(mutex_);
    if (max_total_ != 0 && total_ >= max_total_) {
      return std::unexpected(fmt::format("{} connections open (http.max_connections)", total_));
    }
    std::optional<Address> counted;
    if (counts_per_address) {
      std::uint64_t& open = per_address_[peer];
      if (max_per_address_ != 0 && open >= max_per_address_) {
        return std::unexpected(
            fmt::format("{} connections open from that address (http.max_connections_per_address)", open));
      }
      ++open;
      counted = peer;
    }
    ++total_;
    return Place(shared_from_this(), std::move(counted));
  }

 private:
  void release(const std::optional<Address>& address) {
    std::lock_guard lock(mutex_);
    --total_;
    if (!address) return;
    auto it = per_address_.find(*address);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }

  const std::uint64_t max_total_;
  const std::uint64_t max_per_address_;
  std::mutex mutex_;
  std::uint64_t total_ = 0;
  std::unordered_map<Address, std::uint64_t> per_address_;
};

Response buffer_failure(unsigned status, const std::string& detail) {
  return text_response(status, "Failed to buffer the request body: " + detail);
}

// The TCP stream under `stream`, which holds the time-outs.
template <class Stream>
beast::tcp_stream& tcp_of(Stream& stream) {
  return beast::get_lowest_layer(stream);
}

template <class Stream>
asio::awaitable<BodyResult> read_body(BodyContext<Stream>& context) {
  if (!context.parser.is_done()) {
    const auto length = context.parser.content_length();
    if (length && *length > context.settings.body_limit) {
      context.state = BodyState::failed;
      co_return std::unexpected(buffer_failure(413, "length limit exceeded"));
    }
    if (context.expect_continue) {
      beast_http::response<beast_http::empty_body> proceed{beast_http::status::continue_, context.version};
      tcp_of(context.stream).expires_after(context.settings.write_timeout);
      auto [ec, written] = co_await beast_http::async_write(context.stream, proceed, use_tuple);
      if (ec) {
        context.state = BodyState::failed;
        co_return std::unexpected(buffer_failure(400, ec.message()));
      }
    }
    context.parser.body_limit(context.settings.body_limit);
    tcp_of(context.stream).expires_after(context.settings.body_timeout);
    auto [ec, received] = co_await beast_http::async_read(context.stream, context.buffer, context.parser, use_tuple);
    tcp_of(context.stream).expires_never();
    if (ec) {
      context.state = BodyState::failed;
      if (ec == beast_http::error::body_limit) co_return std::unexpected(buffer_failure(413, "length limit exceeded"));
      co_return std::unexpected(buffer_failure(400, ec.message()));
    }
  }
  context.state = BodyState::read;
  co_return std::move(context.parser.get().body());
}

bool is_continue_expectation(std::string_view value) {
  constexpr std::string_view expected = "100-continue";
  return value.size() == expected.size() &&
         std::equal(value.begin(), value.end(), expected.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Sends `response`; false when the connection failed.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, Response response, unsigned version, bool keep_alive,
                                     bool head_only, const ServerSettings& settings) {
  if (response.status < 200 || response.status > 999) {
    response = error_response(Error::internal("handler answered an invalid status"));
  }
  beast_http::response<beast_http::string_body> message;
  static_cast<beast_http::fields&>(message) = std::move(response.headers);
  message.result(response.status);
  message.version(version);
  if (response.status != 204 && response.status != 304) message.body() = std::move(response.body);
  message.keep_alive(keep_alive);
  message.prepare_payload();

  tcp_of(stream).expires_after(settings.write_timeout);
  beast::error_code ec;
  if (head_only) {
    beast_http::response_serializer<beast_http::string_body> serializer{message};
    std::tie(ec, std::ignore) = co_await beast_http::async_write_header(stream, serializer, use_tuple);
  } else {
    std::tie(ec, std::ignore) = co_await beast_http::async_write(stream, message, use_tuple);
  }
  tcp_of(stream).expires_never();
  co_return !ec;
}

// Stops sending, then swallows what the client still sends (until it closes
// or the linger time ends) so that it reads the response rather than a reset.
template <class Stream>
asio::awaitable<void> close_connection(Stream& stream, const ServerSettings& settings) {
  beast::tcp_stream& tcp = tcp_of(stream);
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    // TLS says goodbye first; a client that does not answer in time is not
    // waited for.
    tcp.expires_after(settings.linger_timeout);
    co_await stream.async_shutdown(use_tuple);
  }
  beast::error_code ignored;
  tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
  tcp.expires_after(settings.linger_timeout);
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, received] = co_await tcp.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
  }
  tcp.close();
}

// The status to answer a request head that failed to parse with, if any.
std::optional<unsigned> head_failure_status(const beast::error_code& ec) {
  if (ec == beast_http::error::header_limit) return 431;
  if (ec == beast_http::error::end_of_stream || ec == beast_http::error::partial_message) return std::nullopt;
  if (&ec.category() == &beast_http::make_error_code(beast_http::error::bad_target).category()) return 400;
  return std::nullopt;
}

// Answers the request whose head `parser` holds; false when the connection
// is to be closed.
template <class Stream>
asio::awaitable<bool> answer(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                             const Router& router, const ServerSettings& settings, const Address& peer) {
  auto& head = parser.get();
  const unsigned version = head.version();
  const bool head_only = head.method() == beast_http::verb::head;
  const bool keep_alive_asked = head.keep_alive();
  const auto expect = head.find(beast_http::field::expect);
  BodyContext<Stream> body{stream, buffer, parser, settings, version,
                   version >= 11 && expect != head.end() && is_continue_expectation(expect->value())};

  const beast_http::verb method = head.method();
  std::string target(head.target());
  beast_http::fields headers = std::move(static_cast<beast_http::fields&>(head));
  Request request(method, std::move(target), std::move(headers), [&body] { return read_body(body); });
  request.set_client_address(client_address(peer, header_values(request, "x-forwarded-for"), settings.trusted_proxies));

  Response response;
  auto route = router.match(request.method(), request.path());
  if (!route) {
    response = std::move(route.error());
  } else {
    request.set_path_params(std::move(route->params));
    try {
      response = co_await (*route->handler)(request);
    } catch (...) {
      // Handlers answer their failures themselves: one that throws is a
      // fault of ours, answered 500 and logged.
      log::error(log_target, "{} {}: the handler failed: {}", std::string_view(beast_http::to_string(method)), request.path(),
                 describe_exception(std::current_exception()));
      response = error_response(Error::internal("handler failed"));
    }
  }

  // A body the handler left unread is skipped when it is small and already
  // on its way; otherwise the connection ends after the response, so that no
  // body byte is ever taken for the start of the next request.
  bool keep_alive = keep_alive_asked;
  bool drain = false;
  if (!parser.is_done()) {
    const auto length = parser.content_length();
    const bool drainable = body.state == BodyState::unread && !body.expect_continue && length &&
                           *length <= settings.drain_limit;
    if (drainable && keep_alive) {
      drain = true;
    } else {
      keep_alive = false;
    }
  }

  if (!co_await write_response(stream, std::move(response), version, keep_alive, head_only, settings)) co_return false;
  if (drain) {
    parser.body_limit(settings.drain_limit);
    tcp_of(stream).expires_after(settings.body_timeout);
    auto [ec, received] = co_await beast_http::async_read(stream, buffer, parser, use_tuple);
    tcp_of(stream).expires_never();
    if (ec) co_return false;
  }
  co_return keep_alive;
}

// Completion of a connection's coroutine: handlers' exceptions are answered
// in place, so one arriving here is a fault of the server itself.
void report_connection_failure(std::exception_ptr failure) {
  if (!failure) return;
  log::error(log_target, "HTTP connection failed: {}", describe_exception(failure));
}

// Serves one connection until it ends; `place` holds its place in the
// connection table meanwhile.
template <class Stream>
asio::awaitable<void> run_connection(Stream stream, Address peer, [[maybe_unused]] ConnectionTable::Place place,
                                     std::shared_ptr<const Router> router,
                                     std::shared_ptr<const ServerSettings> shared_settings) {
  const ServerSettings& settings = *shared_settings;
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    // The TLS handshake is held to the time-out of a request head.
    tcp_of(stream).expires_after(settings.header_timeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    tcp_of(stream).expires_never();
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    parser.header_limit(settings.header_limit);
    // The body limit is applied when a handler reads the body.
    parser.body_limit(boost::none);
    tcp_of(stream).expires_after(settings.header_timeout);
    auto [ec, received] = co_await beast_http::async_read_header(stream, buffer, parser, use_tuple);
    tcp_of(stream).expires_never();
    if (ec) {
      if (const auto status = head_failure_status(ec)) {
        if (co_await write_response(stream, text_response(*status, ""), 11, false, false, settings)) {
          co_await close_connection(stream, settings);
        }
      }
      co_return;
    }
    if (!co_await answer(stream, buffer, parser, *router, settings, peer)) {
      if (tcp_of(stream).socket().is_open()) co_await close_connection(stream, settings);
      co_return;
    }
    // A large body leaves a large buffer behind; idle connections keep a small one.
    if (buffer.size() == 0 && buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
  }
}

// A new connection's strand. Over the io_context's own executor the strand
// fits inside any_io_executor's small buffer; over the polymorphic executor
// it does not, and every copy and prefer() of the connection's executor (a
// few per I/O operation) then allocated a fresh shared block: about a tenth
// of the frame's CPU under keep-alive load in perf.
asio::any_io_executor connection_strand(const asio::any_io_executor& base) {
  if (const auto* io = base.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(base);
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router, ServerSettings settings) {
  // Shared with the connections, which may outlive this loop.
  auto shared_settings = std::make_shared<const ServerSettings>(std::move(settings));
  auto table = std::make_shared<ConnectionTable>(shared_settings->max_connections,
                                                 shared_settings->max_connections_per_address);
  ThrottledWarning refused(log_target);
  ThrottledWarning accept_failed(log_target);
  for (;;) {
    const asio::any_io_executor strand = connection_strand(acceptor.get_executor());
    tcp::socket socket(strand);
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // The client gave up before we took it: nothing is wrong here.
      if (ec == asio::error::connection_aborted) continue;
      // Out of descriptors or memory: the waiting connection stays queued, so
      // accepting again at once would fail again at once.
      accept_failed.report("HTTP accept failed: {}; retrying", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    beast::error_code endpoint_error;
    const tcp::endpoint remote = socket.remote_endpoint(endpoint_error);
    if (endpoint_error) continue;  // already gone; the socket closes here
    const Address peer = canonical(remote.address());
    auto place = table->admit(peer, !shared_settings->trusted_proxies.contains(peer));
    if (!place) {
      refused.report("HTTP connection from {} refused: {}", peer.to_string(), place.error());
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (shared_settings->tls_context) {
      const std::shared_ptr<ssl_ctx_st> current = shared_settings->tls_context();
      // The wrapper owns one reference; the session made from it takes its own.
      SSL_CTX_up_ref(current.get());
      asio::ssl::context context(current.get());
      asio::co_spawn(strand,
                     run_connection(beast::ssl_stream<beast::tcp_stream>(std::move(socket), context), peer,
                                    std::move(*place), router, shared_settings),
                     report_connection_failure);
      continue;
    }
    asio::co_spawn(strand,
                   run_connection(beast::tcp_stream(std::move(socket)), peer, std::move(*place), router,
                                  shared_settings),
                   report_connection_failure);
  }
}

}  // namespace zarnic::api::http
