#include "api/http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

namespace zarnic::api::http {
namespace {

namespace asio = boost::asio;
using boost::beast::http::verb;

// Each handler answers with its own name, so a match shows which route won.
Handler named(std::string name) {
  return [name](Request&) -> asio::awaitable<Response> { co_return text_response(200, name); };
}

std::string run_handler(const Handler& handler) {
  asio::io_context io;
  Request request(verb::get, "/", {});
  auto future = asio::co_spawn(io, handler(request), asio::use_future);
  io.run();
  return future.get().body;
}

Router test_routes() {
  Router router;
  router.add(verb::get, "/hello", named("hello"))
      .add(verb::post, "/relationships", named("create"))
      .add(verb::get, "/relationships", named("list"))
      .add(verb::delete_, "/relationships/:id", named("revoke"))
      .add(verb::get, "/exchange/:exchange_id", named("exchange"))
      .add(verb::post, "/exchange/:exchange_id/respond", named("respond"))
      .add(verb::get, "/files/:name", named("file"))
      .add(verb::get, "/files/static", named("static"))
      .add(verb::get, "/explicit", named("get explicit"))
      .add(verb::head, "/explicit", named("head explicit"))
      .add(verb::get, "/", named("root"));
  return router;
}

struct RouteCase {
  verb method;
  std::string path;
  std::string handler;  // empty: a rejection is expected
  unsigned status = 200;
  std::string allow = {};
};

TEST(Router, ChoosesRouteOrRejects) {
  const Router router = test_routes();
  const std::vector<RouteCase> cases = {
      {verb::get, "/hello", "hello"},
      {verb::head, "/hello", "hello"},
      {verb::get, "/relationships", "list"},
      {verb::post, "/relationships", "create"},
      {verb::delete_, "/relationships/r1", "revoke"},
      {verb::post, "/exchange/e1/respond", "respond"},
      {verb::get, "/", "root"},
      // A literal segment wins over a parameter, whatever the order of registration.
      {verb::get, "/files/static", "static"},
      {verb::get, "/files/other", "file"},
      {verb::head, "/explicit", "head explicit"},
      // Path known, method not: 405 with the path's methods, HEAD after GET.
      {verb::delete_, "/hello", "", 405, "GET,HEAD"},
      {verb::delete_, "/relationships", "", 405, "POST,GET,HEAD"},
      {verb::get, "/relationships/r1", "", 405, "DELETE"},
      {verb::head, "/exchange/e1/respond", "", 405, "POST"},
      {verb::post, "/explicit", "", 405, "GET,HEAD"},
      {verb::unknown, "/hello", "", 405, "GET,HEAD"},
      // No pattern matches the path.
      {verb::get, "/nowhere", "", 404},
      {verb::get, "/hello/", "", 404},
      {verb::get, "//hello", "", 404},
      {verb::get, "/hello/extra", "", 404},
      {verb::get, "/exchange", "", 404},
      {verb::delete_, "/relationships/", "", 404},
      {verb::get, "/%68ello", "", 404},
      {verb::get, "hello", "", 404},
      {verb::get, "", "", 404},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(boost::beast::http::to_string(c.method)) + " " + c.path);
    auto match = router.match(c.method, c.path);
    if (!c.handler.empty()) {
      ASSERT_TRUE(match.has_value());
      EXPECT_EQ(run_handler(*match->handler), c.handler);
      continue;
    }
    ASSERT_FALSE(match.has_value());
    const Response& rejection = match.error();
    EXPECT_EQ(rejection.status, c.status);
    EXPECT_EQ(rejection.body, "");
    EXPECT_EQ(rejection.headers["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(rejection.headers["Allow"], c.allow);
  }
}

TEST(Router, RegisteringAMethodAgainReplacesItsHandler) {
  Router router;
  router.add(verb::get, "/a", named("first")).add(verb::get, "/a", named("second"));
  auto match = router.match(verb::get, "/a");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(run_handler(*match->handler), "second");
  EXPECT_EQ(router.match(verb::post, "/a").error().headers["Allow"], "GET,HEAD");
}

struct ParamCase {
  std::string path;
  std::expected<PathParams, std::string> params;
};

TEST(Router, DecodesPathParameters) {
  Router router;
  router.add(verb::get, "/users/:user_id/keys/:key", named("key"));
  const std::vector<ParamCase> cases = {
      {"/users/u1/keys/k1", PathParams{{"user_id", "u1"}, {"key", "k1"}}},
      {"/users/a%20b/keys/caf%C3%A9", PathParams{{"user_id", "a b"}, {"key", "caf\xC3\xA9"}}},
      // '+' is a plain character in a path, and an encoded '/' stays inside its segment.
      {"/users/a+b/keys/x%2Fy", PathParams{{"user_id", "a+b"}, {"key", "x/y"}}},
      {"/users/u1/keys/%zz",
       std::unexpected(std::string("Invalid URL: invalid percent-encoding in path parameter `key`"))},
      {"/users/%4/keys/k", std::unexpected(std::string("Invalid URL: invalid percent-encoding in path parameter `user_id`"))},
      {"/users/%FF/keys/k", std::unexpected(std::string("Invalid URL: path parameter `user_id` is not valid UTF-8"))},
  };
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.path);
    auto match = router.match(verb::get, c.path);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->params, c.params);
  }
}

TEST(PathParam, AnswersValueOrRejection) {
  Request request(verb::get, "/users/u1", {});
  request.set_path_params(PathParams{{"user_id", "u1"}});
  EXPECT_EQ(path_param(request, "user_id"), "u1");

  auto undeclared = path_param(request, "other");
  ASSERT_FALSE(undeclared.has_value());
  EXPECT_EQ(undeclared.error().status, 500u);
  EXPECT_EQ(undeclared.error().body, R"({"error":"internal error"})");

  request.set_path_params(std::unexpected(std::string("Invalid URL: path parameter `user_id` is not valid UTF-8")));
  auto invalid = path_param(request, "user_id");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().status, 400u);
  EXPECT_EQ(invalid.error().body, "Invalid URL: path parameter `user_id` is not valid UTF-8");
  EXPECT_EQ(invalid.error().headers["Content-Type"], "text/plain; charset=utf-8");
}

TEST(Request, SplitsTargetIntoPathAndQuery) {
  struct Case {
    std::string target, path, query;
  };
  const std::vector<Case> cases = {
      {"/auth/challenge?user_id=u1&x=2", "/auth/challenge", "user_id=u1&x=2"},
      {"/plain", "/plain", ""},
      {"/empty?", "/empty", ""},
      {"http://example.test/auth/challenge?user_id=u1", "/auth/challenge", "user_id=u1"},
      {"http://example.test", "/", ""},
  };
  for (const Case& c : cases) {
    Request request(verb::get, c.target, {});
    EXPECT_EQ(request.path(), c.path) << c.target;
    EXPECT_EQ(request.query_string(), c.query) << c.target;
  }
}

TEST(Request, HeaderLookupIgnoresCaseAndKeepsEveryValue) {
  boost::beast::http::fields headers;
  headers.insert("Authorization", "Bearer one");
  headers.insert("authorization", "Bearer two");
  headers.insert("X-Other", "x");
  Request request(verb::get, "/", std::move(headers));
  EXPECT_EQ(first_header(request, "AUTHORIZATION"), "Bearer one");
  EXPECT_EQ(header_values(request, "Authorization"), (std::vector<std::string_view>{"Bearer one", "Bearer two"}));
  EXPECT_EQ(first_header(request, "missing"), std::nullopt);
  EXPECT_TRUE(header_values(request, "missing").empty());
}

}  // namespace
}  // namespace zarnic::api::http
