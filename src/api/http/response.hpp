#pragma once
// What a handler answers: status, header fields and body, plus the builders
// every handler and rejection uses.

#include <boost/beast/http/fields.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "error.hpp"

namespace zarnic::api::http {

struct Response {
  unsigned status = 200;
  boost::beast::http::fields headers;
  std::string body;
};

// `value` serialised compactly, content-type "application/json".
Response json_response(unsigned status, const boost::json::value& value);

// No body and no content-type.
Response empty_response(unsigned status);

// The one HTTP form of an application error: its status and {"error":"..."}.
Response error_response(const zarnic::Error& error);

// A plain-text answer, content-type "text/plain; charset=utf-8"; the frame's
// own rejections (404, 405, 413, 415, ...) are built with it.
Response text_response(unsigned status, std::string body);

}  // namespace zarnic::api::http
