#include "api/http/response.hpp"

#include <boost/json/serialize.hpp>

namespace zarnic::api::http {

namespace beast_http = boost::beast::http;

Response json_response(unsigned status, const boost::json::value& value) {
  Response response{status, {}, boost::json::serialize(value)};
  response.headers.set(beast_http::field::content_type, "application/json");
  return response;
}

Response empty_response(unsigned status) { return Response{status, {}, {}}; }

Response error_response(const zarnic::Error& error) {
  ErrorResponse form = to_response(error);
  Response response{form.status, {}, std::move(form.body)};
  response.headers.set(beast_http::field::content_type, "application/json");
  return response;
}

Response text_response(unsigned status, std::string body) {
  Response response{status, {}, std::move(body)};
  response.headers.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  return response;
}

}  // namespace zarnic::api::http
