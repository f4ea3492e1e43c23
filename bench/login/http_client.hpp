#pragma once
// One kept-alive HTTP/1.1 connection to a loopback port, for the load tool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zarnic::bench {

// A complete answer, whatever its status.
struct Answer {
  unsigned status = 0;
  std::string body;
};

class HttpClient {
 public:
  // A client of 127.0.0.1:port; nothing is connected until the first request.
  HttpClient(boost::asio::any_io_executor executor, std::uint16_t port, std::chrono::milliseconds timeout);

  // Sends one request, connecting first when no connection is open, and reads
  // the answer. A non-empty body goes as JSON; a non-empty `bearer` goes as
  // the Authorization bearer token. Connecting, writing and reading
  // each fail after the time-out. The error describes a transport failure;
  // the connection is closed then and the next request opens a new one. Not
  // safe for concurrent use: one request at a time.
  boost::asio::awaitable<std::expected<Answer, std::string>> request(boost::beast::http::verb method,
                                                                     std::string target, std::string body,
                                                                     std::string_view bearer = {});

 private:
  void close();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::uint16_t port_;
  std::chrono::milliseconds timeout_;
  std::string host_;
  bool connected_ = false;
};

}  // namespace zarnic::bench
