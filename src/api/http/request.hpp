#pragma once
// One HTTP request as a handler sees it: the head, the path parameters of the
// matched route, and a body that is read from the connection only on demand.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http/client_address.hpp"
#include "api/http/response.hpp"

namespace zarnic::api::http {

// Decoded path parameters in pattern order: (name, value).
using PathParams = std::vector<std::pair<std::string, std::string>>;

// The body, or the rejection to answer when it cannot be read.
using BodyResult = std::expected<std::string, Response>;

class Request {
 public:
  // Reads the whole body from wherever the request came from.
  using BodyReader = std::function<boost::asio::awaitable<BodyResult>()>;

  // `target` is the request-target as sent (origin form "/path?query" or
  // absolute form). Without a reader the request has an empty body.
  Request(boost::beast::http::verb method, std::string target, boost::beast::http::fields headers,
          BodyReader body_reader = {});

  // A reader that yields `body`; for requests built outside a connection.
  static BodyReader fixed_body(std::string body);

  boost::beast::http::verb method() const { return method_; }
  std::string_view target() const { return target_; }
  // The path as sent, still percent-encoded.
  std::string_view path() const { return path_; }
  // The raw query string without the '?'; empty when there is none.
  std::string_view query_string() const { return query_; }
  const boost::beast::http::fields& headers() const { return headers_; }

  // The client the request comes from: the connection's peer, or the client
  // a trusted proxy names. Set by the server; the unspecified IPv4 address
  // for requests built outside a connection.
  const Address& client_address() const { return client_address_; }
  void set_client_address(Address address) { client_address_ = std::move(address); }

  // The parameters of the matched route, or the "Invalid URL: ..." text when
  // one of them did not decode; set by the router before the handler runs.
  const std::expected<PathParams, std::string>& path_params() const { return params_; }
  void set_path_params(std::expected<PathParams, std::string> params) { params_ = std::move(params); }

  // Reads the body. The body can be taken once: a second call answers 500.
  // Rejections are plain text: 413 when it is larger than the frame's limit,
  // 400 "Failed to buffer the request body: ..." when it cannot be read.
  boost::asio::awaitable<BodyResult> read_body();

 private:
  boost::beast::http::verb method_;
  std::string target_;
  std::string path_;
  std::string query_;
  boost::beast::http::fields headers_;
  Address client_address_;
  std::expected<PathParams, std::string> params_;
  BodyReader body_reader_;
  bool body_taken_ = false;
};

// The first value of header `name` (case-insensitive), if any.
std::optional<std::string_view> first_header(const Request& request, std::string_view name);

// Every value of header `name` (case-insensitive), in the order received.
std::vector<std::string_view> header_values(const Request& request, std::string_view name);

// The decoded value of the route's `:name` segment. When any segment of the
// path failed to decode the answer is 400 "Invalid URL: ..." in plain text;
// a name the route does not declare is a programming error answered with 500.
std::expected<std::string, Response> path_param(const Request& request, std::string_view name);

}  // namespace zarnic::api::http
