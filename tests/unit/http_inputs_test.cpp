// Request inputs: percent-decoding, JSON bodies and query strings.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/http/json_body.hpp"
#include "api/http/percent.hpp"
#include "api/http/query.hpp"

namespace zarnic::api::http {

// A record with one member of each kind the shape readers offer.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::int64_t count;
  std::uint64_t limit;
  bool flag;
};

template <>
struct JsonShape<Sample> {
  static Sample read(ObjectReader& body) {
    return {.name = body.required<std::string>("name"),
            .note = body.optional<std::string>("note"),
            .tags = body.required<std::vector<std::string>>("tags"),
            .count = body.required<std::int64_t>("count"),
            .limit = body.optional<std::uint64_t>("limit", 3600),
            .flag = body.optional<bool>("flag", false)};
  }
};

struct SampleQuery {
  std::string user_id;
  std::optional<std::uint64_t> page;
};

template <>
struct QueryShape<SampleQuery> {
  static SampleQuery read(QueryReader& query) {
    return {.user_id = query.required<std::string>("user_id"), .page = query.optional<std::uint64_t>("page")};
  }
};

namespace {

namespace asio = boost::asio;
using boost::beast::http::verb;

TEST(PercentDecode, DecodesOrRefuses) {
  struct Case {
    std::string text;
    bool plus_as_space;
    std::expected<std::string, DecodeError> decoded;
  };
  const std::vector<Case> cases = {
      {"plain", false, "plain"},
      {"%41%62%2f%2F", false, "Ab//"},
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},
      {"%F0%9F%98%80", false, "\xF0\x9F\x98\x80"},
      {"%", false, std::unexpected(DecodeError::bad_escape)},
      {"ab%4", false, std::unexpected(DecodeError::bad_escape)},
      {"%G1", false, std::unexpected(DecodeError::bad_escape)},
      {"%1G", false, std::unexpected(DecodeError::bad_escape)},
      {"%C3%28", false, std::unexpected(DecodeError::bad_utf8)},
      {"%C0%AF", false, std::unexpected(DecodeError::bad_utf8)},  // overlong '/'
      {"%ED%A0%80", false, std::unexpected(DecodeError::bad_utf8)},  // surrogate
      {"%E2%82", false, std::unexpected(DecodeError::bad_utf8)},  // truncated
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.text, c.plus_as_space), c.decoded) << c.text;
  }
}

TEST(JsonContentType, AcceptsJsonAndJsonSuffixTypes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON;charset=UTF-8", true},
      {"  application/json  ", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON; x=y", true},
      {"", false},
      {"application", false},
      {"application/", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/json-seq", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"application/x json", false},
      {"multipart/form-data; boundary=application/json", false},
  };
  for (const auto& [value, accepted] : cases) {
    EXPECT_EQ(is_json_content_type(value), accepted) << value;
  }
}

TEST(ParseJson, ReportsWhatAndWhere) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a": x})", "syntax error at line 1 column 7"},
      {"{\n  \"a\": 1,\n  \"b\": tru\n}", "syntax error at line 3 column 8"},
      {R"({"a":1)", "incomplete JSON at line 1 column 7"},
      {"", "incomplete JSON at line 1 column 1"},
      {"[1,2] x", "extra data at line 1 column 7"},
      {R"({"a":1,})", "syntax error at line 1 column 8"},
  };
  for (const auto& [text, detail] : cases) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), detail) << text;
  }
  EXPECT_EQ(parse_json(R"( {"a":[1,"x",null]} )"), boost::json::parse(R"({"a":[1,"x",null]})"));
}

TEST(JsonShape, ReadsMembersIgnoringUnknownOnes) {
  auto full = read_json_shape<Sample>(boost::json::parse(
      R"({"name":"n","note":"hi","tags":["a","b"],"count":-5,"limit":18446744073709551615,"flag":true,"extra":{}})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->name, "n");
  EXPECT_EQ(full->note, "hi");
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->count, -5);
  EXPECT_EQ(full->limit, 18446744073709551615u);
  EXPECT_TRUE(full->flag);

  // Optional members: absent and null both take the default.
  auto minimal = read_json_shape<Sample>(boost::json::parse(R"({"name":"","note":null,"tags":[],"count":0,"limit":null})"));
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(minimal->note, std::nullopt);
  EXPECT_EQ(minimal->limit, 3600u);
  EXPECT_FALSE(minimal->flag);
}

TEST(JsonShape, NamesTheFirstBadField) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"tags":[],"count":1})", "missing field `name`"},
      // Members are read in declaration order, so the first declared failure wins.
      {R"({"count":"x"})", "missing field `name`"},
      {R"({"name":5,"tags":[],"count":1})", "invalid type: integer `5`, expected a string for field `name`"},
      {R"({"name":null,"tags":[],"count":1})", "invalid type: null, expected a string for field `name`"},
      {R"({"name":"n","note":true,"tags":[],"count":1})",
       "invalid type: boolean `true`, expected a string for field `note`"},
      {R"({"name":"n","tags":"a","count":1})", R"(invalid type: string "a", expected a sequence for field `tags`)"},
      {R"({"name":"n","tags":["a",{}],"count":1})", "invalid type: map, expected a string for field `tags[1]`"},
      {R"({"name":"n","tags":[],"count":1.5})", "invalid type: floating point `1.5`, expected i64 for field `count`"},
      {R"({"name":"n","tags":[],"count":2.0})", "invalid type: floating point `2.0`, expected i64 for field `count`"},
      {R"({"name":"n","tags":[],"count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 for field `count`"},
      {R"({"name":"n","tags":[],"count":1,"limit":-1})", "invalid value: integer `-1`, expected u64 for field `limit`"},
      {R"({"name":"n","tags":[],"count":1,"flag":[]})", "invalid type: sequence, expected a boolean for field `flag`"},
      {R"([])", "invalid type: sequence, expected an object"},
      {R"("text")", R"(invalid type: string "text", expected an object)"},
      {R"(null)", "invalid type: null, expected an object"},
  };
  for (const auto& [text, detail] : cases) {
    auto read = read_json_shape<Sample>(boost::json::parse(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), detail) << text;
  }
}

std::expected<Sample, Response> run_json_body(std::optional<std::string> content_type, std::string body) {
  boost::beast::http::fields headers;
  if (content_type) headers.set("Content-Type", *content_type);
  Request request(verb::post, "/", std::move(headers), Request::fixed_body(std::move(body)));
  asio::io_context io;
  auto future = asio::co_spawn(io, json_body<Sample>(request), asio::use_future);
  io.run();
  return future.get();
}

TEST(JsonBody, RejectsInOrderContentTypeSyntaxShape) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"name":"n","tags":[],"count":1})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", "not json", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{not json", 400, "Failed to parse the request body as JSON: syntax error at line 1 column 2"},
      {"application/json", R"({"tags":[]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`"},
  };
  for (const Case& c : cases) {
    auto result = run_json_body(c.content_type, c.body);
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_EQ(result.error().status, c.status) << c.body;
    EXPECT_EQ(result.error().body, c.message);
    EXPECT_EQ(result.error().headers["Content-Type"], "text/plain; charset=utf-8");
  }
  auto ok = run_json_body("application/json; charset=utf-8", R"({"name":"n","tags":["t"],"count":7})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->count, 7);
}

TEST(RequestBody, CanBeTakenOnce) {
  Request request(verb::post, "/", {}, Request::fixed_body("payload"));
  asio::io_context io;
  auto first = asio::co_spawn(io, request.read_body(), asio::use_future);
  io.run();
  EXPECT_EQ(first.get(), "payload");
  io.restart();
  auto second = asio::co_spawn(io, request.read_body(), asio::use_future);
  io.run();
  auto again = second.get();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().status, 500u);
}

TEST(DecodeQuery, SplitsAndDecodesPairs) {
  auto pairs = decode_query("a=1&&b=x+y%26z&c&=v&d=%E2%82%AC&a=2");
  ASSERT_TRUE(pairs.has_value()) << pairs.error();
  EXPECT_EQ(*pairs, (QueryPairs{{"a", "1"}, {"b", "x y&z"}, {"c", ""}, {"", "v"}, {"d", "\xE2\x82\xAC"}, {"a", "2"}}));
  EXPECT_EQ(decode_query("a=%zz"), std::unexpected(std::string("invalid percent-encoding")));
  EXPECT_EQ(decode_query("a%FF=1"), std::unexpected(std::string("invalid UTF-8 after percent-decoding")));
}

TEST(QueryShape, ReadsFieldsOrNamesTheProblem) {
  const std::vector<std::pair<std::string, std::expected<std::pair<std::string, std::optional<std::uint64_t>>, std::string>>>
      cases = {
          {"user_id=u%201&other=x", std::pair{std::string("u 1"), std::optional<std::uint64_t>{}}},
          {"page=2&user_id=", std::pair{std::string(""), std::optional<std::uint64_t>{2}}},
          {"", std::unexpected(std::string("missing field `user_id`"))},
          {"userid=u1", std::unexpected(std::string("missing field `user_id`"))},
          {"user_id=a&user_id=b", std::unexpected(std::string("duplicate field `user_id`"))},
          {"user_id=u&page=-1", std::unexpected(std::string("invalid value: string \"-1\", expected u64 for field `page`"))},
          {"user_id=u&page=2x", std::unexpected(std::string("invalid value: string \"2x\", expected u64 for field `page`"))},
          {"user_id=%", std::unexpected(std::string("invalid percent-encoding"))},
      };
  for (const auto& [raw, expected] : cases) {
    auto read = read_query_shape<SampleQuery>(raw);
    ASSERT_EQ(read.has_value(), expected.has_value()) << raw;
    if (read) {
      EXPECT_EQ(read->user_id, expected->first) << raw;
      EXPECT_EQ(read->page, expected->second) << raw;
    } else {
      EXPECT_EQ(read.error(), expected.error()) << raw;
    }
  }

  auto rejection = query<SampleQuery>(Request(verb::get, "/auth/challenge?x=1", {}));
  ASSERT_FALSE(rejection.has_value());
  EXPECT_EQ(rejection.error().status, 400u);
  EXPECT_EQ(rejection.error().body, "Failed to deserialize query string: missing field `user_id`");
  EXPECT_EQ(rejection.error().headers["Content-Type"], "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace zarnic::api::http
