#pragma once
// One kept-alive HTTP/1.1 connection to zarnic's API on a loopback port, as
// one device holds it: JSON requests, optionally with its bearer token.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "http_client.hpp"

namespace zarnic::typical {

class ApiClient {
 public:
  // A client of 127.0.0.1:port; nothing is connected until the first request.
  ApiClient(boost::asio::any_io_executor executor, std::uint16_t port, std::chrono::milliseconds timeout)
      : http_(std::move(executor), port, timeout) {}

  // The bearer token sent with every later request; empty sends none.
  void set_token(std::string token) { token_ = std::move(token); }

  // Sends one request (a non-empty body goes as JSON), reconnecting when no
  // connection is open, and parses the answer as JSON. Fails, naming the
  // method and target, on a transport error or time-out, on a status other
  // than `expected_status`, or on a body that is not JSON (an empty body is
  // null). One request at a time.
  boost::asio::awaitable<std::expected<boost::json::value, std::string>> call(boost::beast::http::verb method,
                                                                              std::string target, std::string body = {},
                                                                              unsigned expected_status = 200);

 private:
  bench::HttpClient http_;
  std::string token_;
};

// The text member `name` of a JSON object, or nothing.
std::optional<std::string> text_member(const boost::json::value& value, std::string_view name);

}  // namespace zarnic::typical
