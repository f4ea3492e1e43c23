#pragma once
// The JSON body input of a handler, with the frame's plain-text rejections:
// 415 wrong content type, 413/400 body not readable, 400 not JSON,
// 422 JSON of the wrong shape.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "api/http/json_shape.hpp"
#include "api/http/request.hpp"
#include "api/http/response.hpp"

namespace zarnic::api::http {

// True for "application/json" and "application/<anything>+json", in any
// letter case, with or without parameters such as "; charset=utf-8".
bool is_json_content_type(std::string_view value);

// Parses `text` as exactly one JSON document. The error is the parser's
// detail with its position: "syntax error at line 1 column 7".
std::expected<boost::json::value, std::string> parse_json(std::string_view text);

// Checks the content type, reads the body and parses it; the error is the
// rejection to answer.
boost::asio::awaitable<std::expected<boost::json::value, Response>> json_body_value(Request& request);

// The request body read as a T (see JsonShape), or the rejection to answer.
template <class T>
boost::asio::awaitable<std::expected<T, Response>> json_body(Request& request) {
  auto value = co_await json_body_value(request);
  if (!value) co_return std::unexpected(std::move(value.error()));
  auto record = read_json_shape<T>(*value);
  if (!record) {
    co_return std::unexpected(
        text_response(422, "Failed to deserialize the JSON body into the target type: " + record.error()));
  }
  co_return std::move(*record);
}

}  // namespace zarnic::api::http
