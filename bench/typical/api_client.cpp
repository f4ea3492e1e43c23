/*
 * Turns one HTTP exchange into either a JSON value or an error text that begins with the method
 * and target, so transport, status and parse failures reach callers in the same form.
 */
#include "api_client.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

namespace zarnic::typical {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

asio::awaitable<std::expected<json::value, std::string>> ApiClient::call(http::verb method, std::string target,
                                                                         std::string body, unsigned expected_status) {
  const auto failed = [&](std::string_view what) {
    return std::unexpected(std::string(http::to_string(method)) + " " + target + ": " + std::string(what));
  };
  // The target is not moved, unlike the body, because failed() still reads it by reference
  // afterwards.
  auto answer = co_await http_.request(method, target, std::move(body), token_);
  if (!answer) co_return failed(answer.error());
  if (answer->status != expected_status) {
    co_return failed("status " + std::to_string(answer->status) + " " + answer->body);
  }
  if (answer->body.empty()) co_return json::value();
  boost::system::error_code error;
  json::value value = json::parse(answer->body, error);
  if (error) co_return failed("answer is not JSON: " + answer->body);
  co_return value;
}

// Each lookup passes a null pointer on to the next, so a value that is not an object, a missing
// member and a member that is not text all give nothing.
std::optional<std::string> text_member(const json::value& value, std::string_view name) {
  const json::object* object = value.if_object();
  const json::value* member = object != nullptr ? object->if_contains(name) : nullptr;
  const json::string* text = member != nullptr ? member->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return std::string(text->data(), text->size());
}

}  // namespace zarnic::typical
