#include "api/http/server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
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

#include "api/http/deadline.hpp"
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

// One connection: its stream, time-out and buffers, kept from one request
// to the next.
template <class Stream>
struct Connection {
  Connection(Stream stream_, const ServerSettings& settings_)
      : stream(std::move(stream_)), deadline(beast::get_lowest_layer(stream)), settings(settings_) {}

  tcp::socket& socket() { return beast::get_lowest_layer(stream); }

  // The error of an operation that failed, as the time-out when it is what
  // closed the socket under it.
  beast::error_code failure(const beast::error_code& ec) const {
    return deadline.expired() ? beast::error_code(beast::error::timeout) : ec;
  }

  Stream stream;
  Deadline deadline;
  const ServerSettings& settings;
  beast::flat_buffer input;
  std::string response_head;
};

// Everything the body reader of one request needs; lives while it is served.
template <class Stream>
struct BodyContext {
  Connection<Stream>& connection;
  RequestParser& parser;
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

template <class Stream>
asio::awaitable<BodyResult> read_body(BodyContext<Stream>& context) {
  Connection<Stream>& connection = context.connection;
  const ServerSettings& settings = connection.settings;
  if (!context.parser.is_done()) {
    const auto length = context.parser.content_length();
    if (length && *length > settings.body_limit) {
      context.state = BodyState::failed;
      co_return std::unexpected(buffer_failure(413, "length limit exceeded"));
    }
    if (context.expect_continue) {
      beast_http::response<beast_http::empty_body> proceed{beast_http::status::continue_, context.version};
      connection.deadline.expires_after(settings.write_timeout);
      auto [failed, written] = co_await beast_http::async_write(connection.stream, proceed, use_tuple);
      connection.deadline.expires_never();
      if (failed) {
        context.state = BodyState::failed;
        co_return std::unexpected(buffer_failure(400, connection.failure(failed).message()));
      }
    }
    context.parser.body_limit(settings.body_limit);
    connection.deadline.expires_after(settings.body_timeout);
    auto [failed, received] =
        co_await beast_http::async_read(connection.stream, connection.input, context.parser, use_tuple);
    connection.deadline.expires_never();
    const beast::error_code ec = connection.failure(failed);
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

// Appends the head of `message` to `out`, byte for byte as Beast's
// serializer writes it: status line (the reason set, or the standard one),
// the fields in their order, the empty line.
void append_head(std::string& out, const beast_http::response<beast_http::string_body>& message) {
  const unsigned version = message.version();
  const unsigned code = message.result_int();
  const char status_line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                              static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                              static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
  out.append(status_line, sizeof status_line);
  const beast::string_view reason = message.reason();
  out.append(reason.empty() ? beast_http::obsolete_reason(static_cast<beast_http::status>(code)) : reason);
  out.append("\r\n");
  for (const auto& field : message) {
    out.append(field.name_string());
    out.append(": ");
    out.append(field.value());
    out.append("\r\n");
  }
  out.append("\r\n");
}

// Sends `response`; false when the connection failed. The head is formatted
// into the connection's own buffer and goes out with the body in one gather
// write: Beast's generic serializer and its buffer-sequence adaptors took
// about an eighth of the CPU of a keep-alive 404 in perf.
template <class Stream>
asio::awaitable<bool> write_response(Connection<Stream>& connection, Response response, unsigned version,
                                     bool keep_alive, bool head_only) {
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

  std::string& head = connection.response_head;
  head.clear();
  append_head(head, message);
  const std::array<asio::const_buffer, 2> bytes{asio::buffer(head),
                                                 head_only ? asio::const_buffer() : asio::buffer(message.body())};
  connection.deadline.expires_after(connection.settings.write_timeout);
  auto [ec, written] = co_await asio::async_write(connection.stream, bytes, use_tuple);
  connection.deadline.expires_never();
  co_return !ec;
}

// Stops sending, then swallows what the client still sends (until it closes
// or the linger time ends) so that it reads the response rather than a reset.
template <class Stream>
asio::awaitable<void> close_connection(Connection<Stream>& connection) {
  tcp::socket& socket = connection.socket();
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    // TLS says goodbye first; a client that does not answer in time is not
    // waited for.
    connection.deadline.expires_after(connection.settings.linger_timeout);
    co_await connection.stream.async_shutdown(use_tuple);
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection.deadline.expires_after(connection.settings.linger_timeout);
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, received] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
  }
  connection.deadline.expires_never();
  socket.close(ignored);
}

// Reads until `parser` holds a complete request head, as Beast's
// async_read_header does (the same errors, the same reads), without its
// composed-operation layers; bytes after the head stay in the buffer.
template <class Stream>
asio::awaitable<beast::error_code> read_head(Connection<Stream>& connection, RequestParser& parser) {
  beast::flat_buffer& input = connection.input;
  for (;;) {
    if (input.size() != 0) {
      beast::error_code ec;
      input.consume(parser.put(input.data(), ec));
      if (ec != beast_http::error::need_more) {
        if (ec || parser.is_header_done()) co_return ec;
        continue;
      }
    }
    const std::size_t size = beast::read_size(input, 65536);
    if (size == 0) co_return beast_http::error::buffer_overflow;
    auto [ec, received] = co_await connection.stream.async_read_some(input.prepare(size), use_tuple);
    input.commit(received);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return beast_http::error::end_of_stream;
      beast::error_code at_end;
      parser.put_eof(at_end);
      co_return at_end;
    }
    if (ec) co_return connection.failure(ec);
  }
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
asio::awaitable<bool> answer(Connection<Stream>& connection, RequestParser& parser, const Router& router,
                             const Address& peer) {
  const ServerSettings& settings = connection.settings;
  const auto started = std::chrono::steady_clock::now();
  auto& head = parser.get();
  const unsigned version = head.version();
  const bool head_only = head.method() == beast_http::verb::head;
  const bool keep_alive_asked = head.keep_alive();
  const auto expect = head.find(beast_http::field::expect);
  BodyContext<Stream> body{connection, parser, version,
                           version >= 11 && expect != head.end() && is_continue_expectation(expect->value())};

  const beast_http::verb method = head.method();
  std::string target(head.target());
  beast_http::fields headers = std::move(static_cast<beast_http::fields&>(head));
  Request request(method, std::move(target), std::move(headers), [&body] { return read_body(body); });
  request.set_client_address(client_address(peer, header_values(request, "x-forwarded-for"), settings.trusted_proxies));

  Response response;
  std::string_view pattern;
  auto route = router.match(request.method(), request.path());
  if (!route) {
    response = std::move(route.error());
  } else {
    pattern = route->pattern;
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

  const unsigned status = response.status;
  const bool written = co_await write_response(connection, std::move(response), version, keep_alive, head_only);
  if (settings.observe) settings.observe(pattern, status, std::chrono::steady_clock::now() - started);
  if (!written) co_return false;
  if (drain) {
    parser.body_limit(settings.drain_limit);
    connection.deadline.expires_after(settings.body_timeout);
    auto [ec, received] = co_await beast_http::async_read(connection.stream, connection.input, parser, use_tuple);
    connection.deadline.expires_never();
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
  Connection<Stream> connection(std::move(stream), settings);
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    // The TLS handshake is held to the time-out of a request head.
    connection.deadline.expires_after(settings.header_timeout);
    auto [ec] = co_await connection.stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    connection.deadline.expires_never();
    if (ec) co_return;
  }
  for (;;) {
    RequestParser parser;
    parser.header_limit(settings.header_limit);
    // The body limit is applied when a handler reads the body.
    parser.body_limit(boost::none);
    connection.deadline.expires_after(settings.header_timeout);
    const beast::error_code ec = co_await read_head(connection, parser);
    connection.deadline.expires_never();
    if (ec) {
      if (const auto status = head_failure_status(ec)) {
        if (co_await write_response(connection, text_response(*status, ""), 11, false, false)) {
          co_await close_connection(connection);
        }
      }
      co_return;
    }
    if (!co_await answer(connection, parser, *router, peer)) {
      if (connection.socket().is_open()) co_await close_connection(connection);
      co_return;
    }
    // A large body leaves a large buffer behind; idle connections keep a small one.
    if (connection.input.size() == 0 && connection.input.capacity() > 64 * 1024) connection.input.shrink_to_fit();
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
                     run_connection(beast::ssl_stream<tcp::socket>(std::move(socket), context), peer,
                                    std::move(*place), router, shared_settings),
                     report_connection_failure);
      continue;
    }
    asio::co_spawn(strand,
                   run_connection(std::move(socket), peer, std::move(*place), router, shared_settings),
                   report_connection_failure);
  }
}

}  // namespace zarnic::api::http
