#include "api/hook_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace zarnic::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

struct Target {
  bool tls;
  std::string host;
  std::string port;
  std::string path;
};

std::expected<Target, std::string> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected(fmt::format("invalid hook URL: {}", parsed.error().message()));
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return std::unexpected("hook URL must be http or https");
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::unexpected("hook URL has no host");
  Target target;
  target.tls = scheme == boost::urls::scheme::https;
  // Brackets around an IPv6 literal belong to the URL, not to the address.
  target.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                   : std::string(parsed->encoded_host());
  target.port = parsed->has_port() ? std::string(parsed->port()) : (target.tls ? "443" : "80");
  target.path = parsed->encoded_target().empty() ? "/" : std::string(parsed->encoded_target());
  return target;
}

// Certificates are loaded once; the context is then shared read-only.
asio::ssl::context& tls_context() {
  static asio::ssl::context context = [] {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  }();
  return context;
}

bhttp::request<bhttp::string_body> make_request(const Target& target, std::string body) {
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, target.path, 11};
  request.set(bhttp::field::host, target.host);
  request.set(bhttp::field::content_type, "application/json");
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

template <class Stream>
asio::awaitable<std::string> exchange(Stream& stream, bhttp::request<bhttp::string_body> request) {
  co_await bhttp::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  co_await bhttp::async_read(stream, buffer, response, asio::use_awaitable);
  co_return std::move(response.body());
}

asio::awaitable<std::string> post(const Target& target, std::string body, HookTimeouts timeouts) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + timeouts.total;
  auto remaining = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };

  tcp::resolver resolver(executor);
  beast::tcp_stream tcp_stream(executor);
  tcp_stream.expires_after(std::min(timeouts.connect, remaining()));
  const auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
  co_await tcp_stream.async_connect(endpoints, asio::use_awaitable);
  auto request = make_request(target, std::move(body));

  if (!target.tls) {
    tcp_stream.expires_after(remaining());
    co_return co_await exchange(tcp_stream, std::move(request));
  }

  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), tls_context());
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str())) {
    throw boost::system::system_error(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  tls_stream.set_verify_callback(asio::ssl::host_name_verification(target.host));
  beast::get_lowest_layer(tls_stream).expires_after(std::min(timeouts.connect, remaining()));
  co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  beast::get_lowest_layer(tls_stream).expires_after(remaining());
  co_return co_await exchange(tls_stream, std::move(request));
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> post_json(std::string url, std::string json_body,
                                                                  HookTimeouts timeouts) {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  try {
    co_return co_await post(*target, std::move(json_body), timeouts);
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(e.code() == beast::error::timeout ? std::string("hook request timed out")
                                                                 : std::string(e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace zarnic::api
