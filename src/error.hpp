#pragma once
// The error every HTTP handler and store operation reports, and its one
// conversion into an HTTP answer.

#include <exception>
#include <expected>
#include <string>
#include <variant>

namespace zarnic {

struct Error {
  enum class Kind { not_found, unauthorized, forbidden, bad_request, conflict, database, internal, too_many_requests };

  Kind kind;
  // The carried text: the message of BadRequest and Conflict, the database
  // layer's message for Database, the cause for Internal; empty otherwise.
  std::string detail;

  static Error not_found() { return {Kind::not_found, {}}; }
  static Error unauthorized() { return {Kind::unauthorized, {}}; }
  static Error forbidden() { return {Kind::forbidden, {}}; }
  static Error bad_request(std::string text) { return {Kind::bad_request, std::move(text)}; }
  static Error conflict(std::string text) { return {Kind::conflict, std::move(text)}; }
  static Error database(std::string message) { return {Kind::database, std::move(message)}; }
  static Error internal(std::string message) { return {Kind::internal, std::move(message)}; }
  // A client over its request rate; the answer's Retry-After is the caller's.
  static Error too_many_requests() { return {Kind::too_many_requests, {}}; }

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The text written into log lines: "not found", "bad request: " + text,
// "database error: " + message, ...
std::string display(const Error& error);

// What an escaped exception says, for a log line.
std::string describe_exception(std::exception_ptr fault);

// The HTTP form: status code and the compact JSON body {"error":"..."}.
// Database and Internal never reveal their detail.
struct ErrorResponse {
  unsigned status;
  std::string body;
};
ErrorResponse to_response(const Error& error);

}  // namespace zarnic
