#include "error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace zarnic {

std::string display(const Error& error) {
  switch (error.kind) {
    case Error::Kind::not_found: return "not found";
    case Error::Kind::unauthorized: return "unauthorized";
    case Error::Kind::forbidden: return "forbidden";
    case Error::Kind::bad_request: return "bad request: " + error.detail;
    case Error::Kind::conflict: return "conflict: " + error.detail;
    case Error::Kind::database: return "database error: " + error.detail;
    case Error::Kind::internal: return "internal error: " + error.detail;
    case Error::Kind::too_many_requests: return "too many requests";
  }
  return "internal error";
}

namespace {

std::pair<unsigned, std::string> status_and_message(const Error& error) {
  switch (error.kind) {
    case Error::Kind::not_found: return {404, "not found"};
    case Error::Kind::unauthorized: return {401, "unauthorized"};
    case Error::Kind::forbidden: return {403, "forbidden"};
    case Error::Kind::bad_request: return {400, error.detail};
    case Error::Kind::conflict: return {409, error.detail};
    case Error::Kind::database: return {500, "database error"};
    case Error::Kind::internal: return {500, "internal error"};
    case Error::Kind::too_many_requests: return {429, "too many requests"};
  }
  return {500, "internal error"};
}

}  // namespace

ErrorResponse to_response(const Error& error) {
  auto [status, message] = status_and_message(error);
  boost::json::object body;
  body["error"] = message;
  return {status, boost::json::serialize(body)};
}

std::string describe_exception(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

}  // namespace zarnic
