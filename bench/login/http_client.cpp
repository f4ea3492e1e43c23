#include "http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace zarnic::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string failure(const char* step, const boost::system::error_code& error) {
  return std::string(step) + ": " + error.message();
}

}  // namespace

HttpClient::HttpClient(asio::any_io_executor executor, std::uint16_t port, std::chrono::milliseconds timeout)
    : stream_(std::move(executor)), port_(port), timeout_(timeout), host_("127.0.0.1:" + std::to_string(port)) {}

void HttpClient::close() {
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
  buffer_.clear();
  connected_ = false;
}

asio::awaitable<std::expected<Answer, std::string>> HttpClient::request(http::verb method, std::string target,
                                                                        std::string body,
                                                                        std::string_view bearer) {
  if (!connected_) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_);
    stream_.expires_after(timeout_);
    auto [error] = co_await stream_.async_connect(endpoint, use_tuple);
    if (error) {
      close();
      co_return std::unexpected(failure("connect", error));
    }
    stream_.socket().set_option(asio::ip::tcp::no_delay(true));
    connected_ = true;
  }

  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, host_);
  if (!bearer.empty()) request.set(http::field::authorization, "Bearer " + std::string(bearer));
  if (!body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
  }
  request.prepare_payload();
  stream_.expires_after(timeout_);
  auto [write_error, written] = co_await http::async_write(stream_, request, use_tuple);
  if (write_error) {
    close();
    co_return std::unexpected(failure("write", write_error));
  }

  http::response<http::string_body> response;
  stream_.expires_after(timeout_);
  auto [read_error, read] = co_await http::async_read(stream_, buffer_, response, use_tuple);
  if (read_error) {
    close();
    co_return std::unexpected(failure("read", read_error));
  }
  stream_.expires_never();
  if (!response.keep_alive()) close();
  Answer answer{.status = response.result_int(), .body = std::move(response.body())};
  co_return answer;
}

}  // namespace zarnic::bench
