#pragma once
// The route table: method and path pattern to handler.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http/request.hpp"
#include "api/http/response.hpp"

namespace zarnic::api::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// A route found for a request: its handler and the path parameters, or the
// "Invalid URL: ..." text when a parameter is not percent-encoded UTF-8 (the
// handler reports it through `path_param`, after its earlier inputs).
struct RouteMatch {
  const Handler* handler;
  std::expected<PathParams, std::string> params;
  // The pattern that matched, such as "/exchange/:exchange_id"; lives as
  // long as the router.
  std::string_view pattern;
};

class Router {
 public:
  // Registers `handler` for `method` on `pattern`: "/"-separated segments,
  // each literal or ":name", which matches exactly one non-empty segment.
  // Literal segments compare with the path as sent (still encoded). The
  // pattern must start with '/'. Registering a method twice on the same
  // pattern replaces the earlier handler.
  Router& add(boost::beast::http::verb method, std::string_view pattern, Handler handler);

  // The route for `method` and `path` (still percent-encoded). HEAD uses the
  // GET route unless HEAD has its own. Where patterns overlap, a literal
  // segment wins over a parameter, then the earlier pattern wins. Otherwise
  // the plain-text rejection: 404 when no pattern matches the path, 405 with
  // `Allow` (the path's methods in registration order, HEAD after GET) when
  // the path matches but the method does not.
  std::expected<RouteMatch, Response> match(boost::beast::http::verb method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;
    bool is_param;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<boost::beast::http::verb, Handler>> methods;
  };

  const Route* find_route(const std::vector<std::string_view>& parts) const;

  std::vector<Route> routes_;
};

}  // namespace zarnic::api::http
