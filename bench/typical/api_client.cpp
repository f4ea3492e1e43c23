#include "api_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

namespace zarnic::typical {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

ApiClient::ApiClient(asio::any_io_executor executor, std::uint16_t port, std::chrono::milliseconds timeout)
    : stream_(std::move(executor)), port_(port), timeout_(timeout), host_("127.0.0.1:" + std::to_string(port)) {}

void ApiClient::close() {
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
  buffer_.clear();
  connected_ = false;
}

asio::awaitable<std::expected<json::value, std::string>> ApiClient::call(http::verb method, std::string target,
                                                                         std::string body, unsigned expected_status) {
  const auto failed = [&](std::string_view what) {
    return std::unexpected(std::string(http::to_string(method)) + " " + target + ": " + std::string(what));
  };
  if (!connected_) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_);
    stream_.expires_after(timeout_);
    auto [error] = co_await stream_.async_connect(endpoint, use_tuple);
    if (error) {
      close();
      co_return failed("connect: " + error.message());
    }
    stream_.socket().set_option(asio::ip::tcp::no_delay(true));
    connected_ = true;
  }

  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, host_);
  if (!token_.empty()) request.set(http::field::authorization, "Bearer " + token_);
  if (!body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
  }
  request.prepare_payload();
  stream_.expires_after(timeout_);
  auto [write_error, written] = co_await http::async_write(stream_, request, use_tuple);
  if (write_error) {
    close();
    co_return failed("write: " + write_error.message());
  }

  http::response<http::string_body> response;
  stream_.expires_after(timeout_);
  auto [read_error, read] = co_await http::async_read(stream_, buffer_, response, use_tuple);
  if (read_error) {
    close();
    co_return failed("read: " + read_error.message());
  }
  stream_.expires_never();
  if (!response.keep_alive()) close();
  if (response.result_int() != expected_status) {
    co_return failed("status " + std::to_string(response.result_int()) + " " + response.body());
  }
  if (response.body().empty()) co_return json::value();
  boost::system::error_code error;
  json::value value = json::parse(response.body(), error);
  if (error) co_return failed("answer is not JSON: " + response.body());
  co_return value;
}

std::optional<std::string> text_member(const json::value& value, std::string_view name) {
  const json::object* object = value.if_object();
  const json::value* member = object != nullptr ? object->if_contains(name) : nullptr;
  const json::string* text = member != nullptr ? member->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return std::string(text->data(), text->size());
}

}  // namespace zarnic::typical
