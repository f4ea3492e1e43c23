#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/formats.hpp"
#include "config_tree_dump.hpp"

namespace zarnic::config {
namespace {

using testing::dump;
using testing::first_foreign_origin;

const std::string origin = "conf/zarnic.json5";

constexpr std::string_view full_config = R"json5(// zarnic configuration
{
  database: { path: 'data/zarnic.db' },
  http: { bind: "0.0.0.0:8080" },
  mqtt: { bind: '[::]:1883', },
  registration: {
    mode: 'policy', /* checked when someone registers */
    policy: { type: 'hook', "hook_url": 'https://hooks.example/register' },
  },
  suspension: { type: 'push', hook_url: null },
  admin: { api_key: 'it\'s "quoted"' },
  notifications: { notify_secret: "s\u00e9cret\n" },
  jwt: { signing_key: 'c2lnbmluZw', ttl_seconds: 0xE10 },
}
)json5";

TEST(Json5Parse, FullConfigurationGivesTheTreeWithOriginEverywhere) {
  auto parsed = parse_json5(full_config, origin);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(dump(*parsed),
            "{database: {path: \"data/zarnic.db\"}, http: {bind: \"0.0.0.0:8080\"}, "
            "mqtt: {bind: \"[::]:1883\"}, "
            "registration: {mode: \"policy\", policy: {type: \"hook\", hook_url: "
            "\"https://hooks.example/register\"}}, "
            "suspension: {type: \"push\", hook_url: null}, "
            "admin: {api_key: \"it's \\\"quoted\\\"\"}, "
            "notifications: {notify_secret: \"s\xC3\xA9" "cret\\n\"}, "
            "jwt: {signing_key: \"c2lnbmluZw\", ttl_seconds: 3600}}");
  EXPECT_EQ(first_foreign_origin(*parsed, origin), "ok");
}

// Each case is the text of one value, parsed as the member `v` of an object.
struct ValueCase {
  std::string_view json5;
  std::string_view expected;
};

TEST(Json5Parse, ValuesMapToTreeTypes) {
  const ValueCase cases[] = {
      // numbers
      {"0", "0"},
      {"-0", "0"},
      {"42", "42"},
      {"+7", "7"},
      {"-17", "-17"},
      {"0x1F", "31"},
      {"-0Xff", "-255"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9.223372036854776e+18"},
      {"0x10000000000000000", "1.8446744073709552e+19"},
      {"1.5", "1.5"},
      {".5", "0.5"},
      {"5.", "5.0"},
      {"-.25", "-0.25"},
      {"1e3", "1000.0"},
      {"2E-2", "0.02"},
      {"1.5e+2", "150.0"},
      {"1e400", "inf"},
      {"Infinity", "inf"},
      {"-Infinity", "-inf"},
      {"+Infinity", "inf"},
      {"NaN", "nan"},
      {"-NaN", "nan"},
      // strings
      {R"("a\"b\'c\\d")", R"("a\"b'c\\d")"},
      {R"('\b\f\n\r\t\v\0')", R"("\x08\x0c\n\r\t\x0b\x00")"},
      {R"('\x41\xe9')", "\"A\xC3\xA9\""},
      {R"("\u0041\u00e9\u20AC")", "\"A\xC3\xA9\xE2\x82\xAC\""},
      {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {"'a\\\nb\\\r\nc\\\rd\\\xE2\x80\xA8" "e'", R"("abcde")"},
      {R"('\a\q\ \/')", R"("aq /")"},
      {"'raw\xE2\x80\xA8sep'", "\"raw\xE2\x80\xA8sep\""},
      {R"('')", R"("")"},
      // literals
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      // containers
      {"[]", "[]"},
      {"[1, 'two', [3.0], {a: null},]", R"([1, "two", [3.0], {a: null}])"},
      {"{}", "{}"},
      {"{ $id: 1, _x2: 2, \u00e9t\u00e9: 3, \\u0061b: 4, 'q k': 5, \"w\": 6, }",
       "{$id: 1, _x2: 2, \xC3\xA9t\xC3\xA9: 3, ab: 4, q k: 5, w: 6}"},
      {"{null: 1, true: 2, Infinity: 3}", "{null: 1, true: 2, Infinity: 3}"},
      {"{a: 1, b: 2, a: 3}", "{a: 3, b: 2}"},
      {"/* c */ [ // c\n 1 /* c */, ]", "[1]"},
      {"\xC2\xA0\xE2\x80\x83\xEF\xBB\xBF\v\f 1", "1"},
  };
  for (const auto& [json5, expected] : cases) {
    const std::string text = "{v: " + std::string(json5) + "}";
    auto parsed = parse_json5(text, origin);
    ASSERT_TRUE(parsed) << json5 << ": " << parsed.error();
    const Value* v = parsed->as_table()->find("v");
    ASSERT_NE(v, nullptr) << json5;
    EXPECT_EQ(dump(*v), expected) << json5;
    EXPECT_EQ(first_foreign_origin(*v, origin), "ok") << json5;
  }
}

struct ErrorCase {
  std::string_view json5;
  std::string_view message_part;
};

TEST(Json5Parse, MalformedDocumentsGiveAPositionedError) {
  const ErrorCase cases[] = {
      {"", "expected a value, found end of input at line 1 column 1"},
      {"{\n  a: 1,\n  b 2\n}", "expected ':' after key, found '2' at line 3 column 5"},
      {"{a: 1 b: 2}", "expected ',' or '}' after object member, found 'b' at line 1 column 7"},
      {"{a: [1 2]}", "expected ',' or ']' after array element"},
      {"{a: [1,,2]}", "expected a value, found ','"},
      {"{,}", "expected a key or '}', found ','"},
      {"{1: 2}", "expected a key or '}'"},
      {"{a-b: 1}", "expected ':' after key, found '-'"},
      {"[1, 2]", "the document must be an object at line 1 column 1"},
      {"\n  'text'", "must be an object at line 2 column 3"},
      {"null", "must be an object"},
      {"{a: 'open", "unterminated string at line 1 column 5"},
      {"{a: 'two\nlines'}", "line break in string"},
      {"{a: '\\x4'}", "escape needs 2 hex digits"},
      {"{a: '\\u12'}", "escape needs 4 hex digits"},
      {"{a: '\\uD800'}", "unpaired high surrogate"},
      {"{a: '\\uD800\\u0041'}", "unpaired high surrogate"},
      {"{a: '\\uDC00'}", "unpaired low surrogate"},
      {"{a: '\\01'}", "octal escapes are not allowed"},
      {"{a: '\\7'}", "octal escapes are not allowed"},
      {"{a: 01}", "leading zeros are not allowed"},
      {"{a: 0x}", "expected hex digits after '0x'"},
      {"{a: 12abc}", "invalid number"},
      {"{a: 1e}", "expected exponent digits"},
      {"{a: .}", "expected digits after '.'"},
      {"{a: -}", "expected a number"},
      {"{a: 1_000}", "invalid number"},
      {"{a: undefined}", "unexpected name 'undefined'"},
      {"{a: nulls}", "unexpected name 'nulls'"},
      {"{a: True}", "unexpected name 'True'"},
      {"{a: #}", "expected a value, found '#'"},
      {"{\\x61: 1}", "expected '\\u' escape in name"},
      {"{\\u002D: 1}", "escape is not a name character"},
      {"{a: 1} x", "expected end of document, found 'x'"},
      {"{a: 1}\n/* open", "unterminated block comment at line 2 column 1"},
      {"{a: /* /* */ 1 */}", "expected ',' or '}' after object member, found '*'"},
  };
  for (const auto& [json5, part] : cases) {
    auto parsed = parse_json5(json5, origin);
    ASSERT_FALSE(parsed) << json5 << " parsed as " << dump(*parsed);
    EXPECT_NE(parsed.error().find(part), std::string::npos) << json5 << ": " << parsed.error();
  }
}

TEST(Json5Parse, NestingIsCappedWithoutExhaustingTheStack) {
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text = "{v: ";
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text + "}";
  };
  EXPECT_TRUE(parse_json5(nested(100, "[", "]"), origin));
  for (auto [open, close] : {std::pair{"[", "]"}, {"{a: ", "}"}}) {
    auto parsed = parse_json5(nested(200'000, open, close), origin);
    ASSERT_FALSE(parsed) << open;
    EXPECT_NE(parsed.error().find("nesting deeper than 128 levels"), std::string::npos) << parsed.error();
  }
}

// Truncations and byte flips of a real document must each give a tree or an
// error, never a crash; any truncation before the closing brace must be an
// error.
TEST(Json5Parse, DamagedInputNeverCrashes) {
  const std::string text(full_config);
  const std::size_t last_close = text.rfind('}');
  for (std::size_t n = 0; n < text.size(); ++n) {
    auto parsed = parse_json5(text.substr(0, n), origin);
    if (n <= last_close) {
      EXPECT_FALSE(parsed) << "prefix of length " << n;
    }
  }
  const char replacements[] = {'\0', '"', '\'', '[', ']', '{', '}', ',', ':', '/',
                               '*',  '\\', '.', '+', '0', 'x', '\xFF', '\xE2', '\n'};
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (char c : replacements) {
      std::string damaged = text;
      damaged[i] = c;
      (void)parse_json5(damaged, origin);
    }
  }
  const std::string_view garbage[] = {
      "{", "}", "{{", "{a", "{a:", "{'a", "{\"a\\", "{a: '\\u", "{a: '\\uD83D\\u", "{a: '\\x",
      "/", "/*", "{a: +", "{a: 0x", "{a: .e1", "{\\", "{\\u", "{\\u00", "\xFF\xFE", "\xE2\x80",
      std::string_view("\0{}", 3),
  };
  for (std::string_view g : garbage) EXPECT_FALSE(parse_json5(g, origin)) << g;
}

}  // namespace
}  // namespace zarnic::config
