#include "api/http/json_body.hpp"

#include <boost/json/stream_parser.hpp>
#include <algorithm>
#include <cctype>

namespace zarnic::api::http {

namespace asio = boost::asio;

namespace {

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("!#$%&'*+-.^_`|~").contains(c);
}

bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_token_char); }

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

std::string_view trim(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  const std::string_view media_type = trim(value.substr(0, value.find(';')));
  const std::size_t slash = media_type.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media_type.substr(0, slash);
  const std::string_view subtype = media_type.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  constexpr std::string_view suffix = "+json";
  return subtype.size() > suffix.size() && iequals(subtype.substr(subtype.size() - suffix.size()), suffix);
}

std::expected<boost::json::value, std::string> parse_json(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 128;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  const std::size_t consumed = parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (!ec) return parser.release();

  const std::string_view before = text.substr(0, consumed);
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = consumed - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return std::unexpected(ec.message() + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

asio::awaitable<std::expected<boost::json::value, Response>> json_body_value(Request& request) {
  const auto content_type = first_header(request, "content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    co_return std::unexpected(text_response(415, "Expected request with `Content-Type: application/json`"));
  }
  BodyResult body = co_await request.read_body();
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto value = parse_json(*body);
  if (!value) {
    co_return std::unexpected(text_response(400, "Failed to parse the request body as JSON: " + value.error()));
  }
  co_return std::move(*value);
}

}  // namespace zarnic::api::http
