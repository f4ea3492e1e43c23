#include "api/http/request.hpp"

#include <boost/url/parse.hpp>

namespace zarnic::api::http {

namespace asio = boost::asio;

namespace {

asio::awaitable<BodyResult> ready_body(std::string body) { co_return body; }

// Splits an origin-form or absolute-form target into path and query.
std::pair<std::string, std::string> split_target(std::string_view target) {
  if (!target.starts_with('/')) {
    auto uri = boost::urls::parse_absolute_uri(target);
    if (uri) {
      std::string path = uri->encoded_path().empty() ? std::string("/") : std::string(uri->encoded_path());
      return {std::move(path), std::string(uri->encoded_query())};
    }
  }
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {std::string(target), {}};
  return {std::string(target.substr(0, question)), std::string(target.substr(question + 1))};
}

}  // namespace

Request::Request(boost::beast::http::verb method, std::string target, boost::beast::http::fields headers,
                 BodyReader body_reader)
    : method_(method),
      target_(std::move(target)),
      headers_(std::move(headers)),
      params_(PathParams{}),
      body_reader_(std::move(body_reader)) {
  std::tie(path_, query_) = split_target(target_);
}

Request::BodyReader Request::fixed_body(std::string body) {
  return [body = std::move(body)] { return ready_body(body); };
}

asio::awaitable<BodyResult> Request::read_body() {
  if (body_taken_) co_return std::unexpected(error_response(Error::internal("request body read twice")));
  body_taken_ = true;
  if (!body_reader_) co_return std::string{};
  co_return co_await body_reader_();
}

std::optional<std::string_view> first_header(const Request& request, std::string_view name) {
  auto it = request.headers().find(name);
  if (it == request.headers().end()) return std::nullopt;
  return std::string_view(it->value());
}

std::vector<std::string_view> header_values(const Request& request, std::string_view name) {
  std::vector<std::string_view> values;
  auto [begin, end] = request.headers().equal_range(name);
  for (auto it = begin; it != end; ++it) values.emplace_back(it->value());
  return values;
}

std::expected<std::string, Response> path_param(const Request& request, std::string_view name) {
  const auto& params = request.path_params();
  if (!params) return std::unexpected(text_response(400, params.error()));
  for (const auto& [key, value] : *params) {
    if (key == name) return value;
  }
  return std::unexpected(error_response(Error::internal("route has no path parameter " + std::string(name))));
}

}  // namespace zarnic::api::http
