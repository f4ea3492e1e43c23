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
#include <optional>

#include "error.hpp"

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
struct BodyContext {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  RequestParser& parser;
  const ServerSettings& settings;
  unsigned version;
  bool expect_continue;
  BodyState state = BodyState::unread;
};

Response buffer_failure(unsigned status, const std::string& detail) {
  return text_response(status, "Failed to buffer the request body: " + detail);
}

asio::awaitable<BodyResult> read_body(BodyContext& context) {
  if (!context.parser.is_done()) {
    const auto length = context.parser.content_length();
    if (length && *length > context.settings.body_limit) {
      context.state = BodyState::failed;
      co_return std::unexpected(buffer_failure(413, "length limit exceeded"));
    }
    if (context.expect_continue) {
      beast_http::response<beast_http::empty_body> proceed{beast_http::status::continue_, context.version};
      context.stream.expires_after(context.settings.write_timeout);
      auto [ec, written] = co_await beast_http::async_write(context.stream, proceed, use_tuple);
      if (ec) {
        context.state = BodyState::failed;
        co_return std::unexpected(buffer_failure(400, ec.message()));
      }
    }
    context.parser.body_limit(context.settings.body_limit);
    context.stream.expires_after(context.settings.body_timeout);
    auto [ec, received] = co_await beast_http::async_read(context.stream, context.buffer, context.parser, use_tuple);
    context.stream.expires_never();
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
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response response, unsigned version, bool keep_alive,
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

  stream.expires_after(settings.write_timeout);
  beast::error_code ec;
  if (head_only) {
    beast_http::response_serializer<beast_http::string_body> serializer{message};
    std::tie(ec, std::ignore) = co_await beast_http::async_write_header(stream, serializer, use_tuple);
  } else {
    std::tie(ec, std::ignore) = co_await beast_http::async_write(stream, message, use_tuple);
  }
  stream.expires_never();
  co_return !ec;
}

// Stops sending, then swallows what the client still sends (until it closes
// or the linger time ends) so that it reads the response rather than a reset.
asio::awaitable<void> close_connection(beast::tcp_stream& stream, const ServerSettings& settings) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(settings.linger_timeout);
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, received] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
  }
  stream.close();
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
asio::awaitable<bool> answer(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                             const Router& router, const ServerSettings& settings) {
  auto& head = parser.get();
  const unsigned version = head.version();
  const bool head_only = head.method() == beast_http::verb::head;
  const bool keep_alive_asked = head.keep_alive();
  const auto expect = head.find(beast_http::field::expect);
  BodyContext body{stream, buffer, parser, settings, version,
                   version >= 11 && expect != head.end() && is_continue_expectation(expect->value())};

  const beast_http::verb method = head.method();
  std::string target(head.target());
  beast_http::fields headers = std::move(static_cast<beast_http::fields&>(head));
  Request request(method, std::move(target), std::move(headers), [&body] { return read_body(body); });

  Response response;
  auto route = router.match(request.method(), request.path());
  if (!route) {
    response = std::move(route.error());
  } else {
    request.set_path_params(std::move(route->params));
    try {
      response = co_await (*route->handler)(request);
    } catch (...) {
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
    stream.expires_after(settings.body_timeout);
    auto [ec, received] = co_await beast_http::async_read(stream, buffer, parser, use_tuple);
    stream.expires_never();
    if (ec) co_return false;
  }
  co_return keep_alive;
}

asio::awaitable<void> run_connection(beast::tcp_stream stream, std::shared_ptr<const Router> router,
                                     ServerSettings settings) {
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    parser.header_limit(settings.header_limit);
    // The body limit is applied when a handler reads the body.
    parser.body_limit(boost::none);
    stream.expires_after(settings.header_timeout);
    auto [ec, received] = co_await beast_http::async_read_header(stream, buffer, parser, use_tuple);
    stream.expires_never();
    if (ec) {
      if (const auto status = head_failure_status(ec)) {
        if (co_await write_response(stream, text_response(*status, ""), 11, false, false, settings)) {
          co_await close_connection(stream, settings);
        }
      }
      co_return;
    }
    if (!co_await answer(stream, buffer, parser, *router, settings)) {
      if (stream.socket().is_open()) co_await close_connection(stream, settings);
      co_return;
    }
    // A large body leaves a large buffer behind; idle connections keep a small one.
    if (buffer.size() == 0 && buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
  }
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router, ServerSettings settings) {
  for (;;) {
    auto strand = asio::make_strand(acceptor.get_executor());
    tcp::socket socket(strand);
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(strand, run_connection(beast::tcp_stream(std::move(socket)), router, settings),
                   [](std::exception_ptr) {});
  }
}

}  // namespace zarnic::api::http
