#include "api/http/router.hpp"

#include <algorithm>

#include "api/http/percent.hpp"

namespace zarnic::api::http {

namespace beast_http = boost::beast::http;

namespace {

// The segments after the leading '/': "/a/b" -> {"a", "b"}, "/" -> {""}.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string allow_header(const std::vector<std::pair<beast_http::verb, Handler>>& methods) {
  const bool has_head = std::ranges::any_of(methods, [](const auto& m) { return m.first == beast_http::verb::head; });
  std::string allow;
  auto append = [&allow](beast_http::verb verb) {
    if (!allow.empty()) allow += ',';
    allow += beast_http::to_string(verb);
  };
  for (const auto& [verb, handler] : methods) {
    append(verb);
    if (verb == beast_http::verb::get && !has_head) append(beast_http::verb::head);
  }
  return allow;
}

std::string decode_failure(std::string_view name, DecodeError error) {
  if (error == DecodeError::bad_escape) {
    return "Invalid URL: invalid percent-encoding in path parameter `" + std::string(name) + "`";
  }
  return "Invalid URL: path parameter `" + std::string(name) + "` is not valid UTF-8";
}

}  // namespace

Router& Router::add(beast_http::verb method, std::string_view pattern, Handler handler) {
  auto route = std::ranges::find(routes_, pattern, &Route::pattern);
  if (route == routes_.end()) {
    Route fresh{std::string(pattern), {}, {}};
    for (std::string_view part : split_path(pattern)) {
      const bool is_param = part.starts_with(':');
      fresh.segments.push_back({std::string(is_param ? part.substr(1) : part), is_param});
    }
    routes_.push_back(std::move(fresh));
    route = std::prev(routes_.end());
  }
  auto existing = std::ranges::find(route->methods, method, &std::pair<beast_http::verb, Handler>::first);
  if (existing != route->methods.end()) {
    existing->second = std::move(handler);
  } else {
    route->methods.emplace_back(method, std::move(handler));
  }
  return *this;
}

const Router::Route* Router::find_route(const std::vector<std::string_view>& parts) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (route.segments.size() != parts.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < parts.size() && matches; ++i) {
      const Segment& segment = route.segments[i];
      matches = segment.is_param ? !parts[i].empty() : segment.text == parts[i];
    }
    if (!matches) continue;
    if (best == nullptr) {
      best = &route;
      continue;
    }
    // The first segment where the two differ in kind decides: literal wins.
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (route.segments[i].is_param != best->segments[i].is_param) {
        if (!route.segments[i].is_param) best = &route;
        break;
      }
    }
  }
  return best;
}

std::expected<RouteMatch, Response> Router::match(beast_http::verb method, std::string_view path) const {
  const std::vector<std::string_view> parts = split_path(path);
  const Route* route = path.starts_with('/') ? find_route(parts) : nullptr;
  if (route == nullptr) return std::unexpected(text_response(404, ""));

  auto find_method = [route](beast_http::verb verb) -> const Handler* {
    auto it = std::ranges::find(route->methods, verb, &std::pair<beast_http::verb, Handler>::first);
    return it == route->methods.end() ? nullptr : &it->second;
  };
  const Handler* handler = find_method(method);
  if (handler == nullptr && method == beast_http::verb::head) handler = find_method(beast_http::verb::get);
  if (handler == nullptr) {
    Response rejection = text_response(405, "");
    rejection.headers.set(beast_http::field::allow, allow_header(route->methods));
    return std::unexpected(std::move(rejection));
  }

  PathParams params;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Segment& segment = route->segments[i];
    if (!segment.is_param) continue;
    auto decoded = percent_decode(parts[i]);
    if (!decoded) {
      return RouteMatch{handler, std::unexpected(decode_failure(segment.text, decoded.error())), route->pattern};
    }
    params.emplace_back(segment.text, std::move(*decoded));
  }
  return RouteMatch{handler, std::move(params), route->pattern};
}

}  // namespace zarnic::api::http
