// Fuzzes what the HTTP server does with the bytes of a connection before a
// handler runs: Beast's request parser with the server's head limit, then
// for each request head the Request built from it (target split into path
// and query), the route table of the API, the decoding of path parameters
// and of the query string into typed fields, and the content-type check.
// The input is one connection's bytes; requests are taken one after another
// (pipelining) as long as each one's body parses, up to a few per input.
// Decoded path parameters and query pieces must be well-formed UTF-8.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/json_body.hpp"
#include "api/http/percent.hpp"
#include "api/http/query.hpp"
#include "api/http/request.hpp"
#include "api/http/router.hpp"
#include "fuzz_check.hpp"

namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using namespace zarnic::api::http;
using zarnic::fuzz::fail;
using zarnic::fuzz::is_utf8;

// The limits the server runs with by default.
constexpr std::uint32_t header_limit = 64 * 1024;
constexpr std::uint64_t body_limit = 2 * 1024 * 1024;
constexpr int max_requests = 4;

asio::awaitable<Response> no_answer(Request&) { co_return Response{}; }

// The API's route patterns; the handlers are never run.
const Router& routes() {
  static const Router table = [] {
    using beast_http::verb;
    Router router;
    const std::pair<verb, std::string_view> patterns[] = {
        {verb::post, "/register"},
        {verb::get, "/auth/challenge"},
        {verb::post, "/auth/verify"},
        {verb::post, "/exchange"},
        {verb::get, "/exchange/:exchange_id"},
        {verb::post, "/exchange/:exchange_id/respond"},
        {verb::post, "/relationships"},
        {verb::get, "/relationships"},
        {verb::delete_, "/relationships/:id"},
        {verb::post, "/admin/registration-tokens"},
        {verb::post, "/admin/users/:user_id/suspend"},
        {verb::post, "/admin/users/:user_id/unsuspend"},
    };
    for (const auto& [method, pattern] : patterns) router.add(method, pattern, no_answer);
    return router;
  }();
  return table;
}

// A query record with a field of every kind a handler reads.
struct QueryFields {
  std::string user_id;
  std::optional<bool> flag;
  std::optional<std::int64_t> count;
  std::uint64_t limit;
};

}  // namespace

template <>
struct zarnic::api::http::QueryShape<QueryFields> {
  static QueryFields read(QueryReader& query) {
    return {.user_id = query.required<std::string>("user_id"),
            .flag = query.optional<bool>("flag"),
            .count = query.optional<std::int64_t>("count"),
            .limit = query.optional<std::uint64_t>("limit", 10)};
  }
};

namespace {

void check_request(beast_http::request<beast_http::string_body>& head) {
  const beast_http::verb method = head.method();
  std::string target(head.target());
  (void)head.keep_alive();
  Request request(method, std::move(target), std::move(static_cast<beast_http::fields&>(head)));

  auto route = routes().match(request.method(), request.path());
  if (route) {
    if (route->params) {
      for (const auto& [name, value] : *route->params) {
        if (!is_utf8(value)) fail("path parameter not UTF-8", value);
      }
    }
    for (std::string_view name : {"id", "exchange_id", "user_id"}) (void)path_param(request, name);
  }

  auto pairs = decode_query(request.query_string());
  if (pairs) {
    for (const auto& [key, value] : *pairs) {
      if (!is_utf8(key) || !is_utf8(value)) fail("query piece not UTF-8", request.query_string());
    }
  }
  (void)query<QueryFields>(request);

  if (auto decoded = percent_decode(request.path()); decoded && !is_utf8(*decoded)) {
    fail("decoded path not UTF-8", request.path());
  }
  if (auto content_type = first_header(request, "content-type")) (void)is_json_content_type(*content_type);
  (void)header_values(request, "x-forwarded-for");
  (void)first_header(request, "authorization");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < max_requests && !input.empty(); ++n) {
    beast_http::request_parser<beast_http::string_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;

    std::size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
    input.remove_prefix(used);
    if (ec == beast_http::error::need_more) parser.put_eof(ec);
    if (ec || !parser.is_header_done()) return 0;

    // The body, as a handler would read it, before the head is taken apart.
    // The server answers 413 to a declared length over the limit before it
    // reads anything of the body (the parser checks its limit only when the
    // head ends, and the head was read with none).
    if (const auto length = parser.content_length(); length && *length > body_limit) return 0;
    parser.body_limit(body_limit);
    while (!parser.is_done()) {
      used = parser.put(asio::buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      if (ec == beast_http::error::need_more) ec = {};
      if (ec) break;
      // Nothing more can be taken from what is left: the connection ends.
      if (used == 0) {
        parser.put_eof(ec);
        break;
      }
    }
    const bool next = !ec && parser.is_done() && parser.get().keep_alive();
    check_request(parser.get());
    if (!next) return 0;
  }
  return 0;
}
