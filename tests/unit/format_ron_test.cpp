#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/formats.hpp"
#include "config_tree_dump.hpp"

namespace zarnic::config {
namespace {

using testing::dump;
using testing::first_foreign_origin;

const std::string origin = "conf/zarnic.ron";

constexpr std::string_view full_config = R"ron(#![enable(implicit_some)]
// zarnic configuration
Config(
    database: (path: "data/zarnic.db"),
    http: (bind: "0.0.0.0:8080"),
    mqtt: (bind: "[::]:1883",),
    registration: (
        mode: policy, /* a unit variant /* nested */ */
        policy: Some(RegistrationPolicy(type: hook, hook_url: "https://hooks.example/register")),
    ),
    suspension: (type: push, hook_url: None),
    admin: (api_key: r#"k"e"y"#),
    notifications: (notify_secret: "s\u{e9}cret\n"),
    jwt: (signing_key: "c2lnbmluZw", ttl_seconds: 3_600),
)
)ron";

TEST(RonParse, FullConfigurationGivesTheTreeWithOriginEverywhere) {
  auto parsed = parse_ron(full_config, origin);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(dump(*parsed),
            "{database: {path: \"data/zarnic.db\"}, http: {bind: \"0.0.0.0:8080\"}, "
            "mqtt: {bind: \"[::]:1883\"}, "
            "registration: {mode: \"policy\", policy: {type: \"hook\", hook_url: "
            "\"https://hooks.example/register\"}}, "
            "suspension: {type: \"push\", hook_url: null}, admin: {api_key: \"k\\\"e\\\"y\"}, "
            "notifications: {notify_secret: \"s\xC3\xA9" "cret\\n\"}, "
            "jwt: {signing_key: \"c2lnbmluZw\", ttl_seconds: 3600}}");
  EXPECT_EQ(first_foreign_origin(*parsed, origin), "ok");
}

// Each case is the text of one value, parsed as the field `v` of a struct.
struct ValueCase {
  std::string_view ron;
  std::string_view expected;
};

TEST(RonParse, ValuesMapToTreeTypes) {
  const ValueCase cases[] = {
      // integers
      {"42", "42"},
      {"-17", "-17"},
      {"+5", "5"},
      {"1_000_000", "1000000"},
      {"0x1F", "31"},
      {"-0xff", "-255"},
      {"0b1010", "10"},
      {"0o777", "511"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9.223372036854776e+18"},
      {"0xFFFFFFFFFFFFFFFFFF", "4.722366482869645e+21"},
      {"7u8", "7"},
      // floats
      {"1.5", "1.5"},
      {"1e3", "1000.0"},
      {"-2.5E-1", "-0.25"},
      {".5", "0.5"},
      {"3.", "3.0"},
      {"1_0.2_5", "10.25"},
      {"2.5f32", "2.5"},
      {"1e999", "inf"},
      {"-1e-999", "-0.0"},
      {"inf", "inf"},
      {"-inf", "-inf"},
      {"NaN", "nan"},
      // strings and characters
      {R"("a\\b\"c\'d\n\r\t\0")", R"("a\\b\"c'd\n\r\t\x00")"},
      {R"("\u{41}\u{1F600}\x7e")", "\"A\xF0\x9F\x98\x80~\""},
      {"\"line\\\n      continued\"", R"("linecontinued")"},
      {"\"two\nlines\"", R"("two\nlines")"},
      {R"(r"C:\path")", R"("C:\\path")"},
      {R"(r##"a "# b"##)", R"("a \"# b")"},
      {"'x'", R"("x")"},
      {R"('\'')", R"("'")"},
      {"'\xC3\xA9'", "\"\xC3\xA9\""},
      // literals, options, unit, enum variants
      {"true", "true"},
      {"false", "false"},
      {"None", "null"},
      {"Some(3)", "3"},
      {"Some(Some(\"x\"),)", R"("x")"},
      {"()", "null"},
      {"open", R"("open")"},
      {"r#type", R"("type")"},
      {"Wrapper(9)", "9"},
      {"Variant(a: 1)", "{a: 1}"},
      {"Empty()", "{}"},
      // containers
      {"[]", "[]"},
      {"[1, \"two\", [3.0], ]", R"([1, "two", [3.0]])"},
      {"(1, true)", "[1, true]"},
      {"(7,)", "[7]"},
      {"Point(1, 2)", "[1, 2]"},
      {"(open, closed)", R"(["open", "closed"])"},
      {R"({"a": 1, b: 2, 'c': 3, r"d": 4,})", "{a: 1, b: 2, c: 3, d: 4}"},
      {"{}", "{}"},
      {"(x: (y: (z: [])))", "{x: {y: {z: []}}}"},
      {"(a: 1, b: 2, a: 3)", "{a: 3, b: 2}"},
      {"( a /* c */ : // c\n 1 )", "{a: 1}"},
  };
  for (const auto& [ron, expected] : cases) {
    const std::string text = "(v: " + std::string(ron) + ")";
    auto parsed = parse_ron(text, origin);
    ASSERT_TRUE(parsed) << ron << ": " << parsed.error();
    const Value* v = parsed->as_table()->find("v");
    ASSERT_NE(v, nullptr) << ron;
    EXPECT_EQ(dump(*v), expected) << ron;
    EXPECT_EQ(first_foreign_origin(*v, origin), "ok") << ron;
  }
}

TEST(RonParse, DocumentRootForms) {
  const ValueCase cases[] = {
      {"()", "{}"},
      {"Config()", "{}"},
      {"(a: 1)", "{a: 1}"},
      {"Config (a: 1)", "{a: 1}"},
      {"{\"a\": 1}", "{a: 1}"},
      {"Some((a: 1))", "{a: 1}"},
      {"\xEF\xBB\xBF(a: 1)", "{a: 1}"},
      {"#![enable(implicit_some)]\n#![enable(unwrap_newtypes, [x])] (a: 1) // end", "{a: 1}"},
      {"  /* lead */ (a: 1)\n\n", "{a: 1}"},
  };
  for (const auto& [ron, expected] : cases) {
    auto parsed = parse_ron(ron, origin);
    ASSERT_TRUE(parsed) << ron << ": " << parsed.error();
    EXPECT_EQ(dump(*parsed), expected) << ron;
    EXPECT_EQ(parsed->origin, origin);
  }
}

struct ErrorCase {
  std::string_view ron;
  std::string_view message_part;
};

TEST(RonParse, MalformedDocumentsGiveAPositionedError) {
  const ErrorCase cases[] = {
      {"", "expected a value, found end of input at line 1 column 1"},
      {"(\n  a: 1,\n  b 2\n)", "expected ':' after field name, found '2' at line 3 column 5"},
      {"(a: 1 b: 2)", "expected ',' or ')' after field, found 'b' at line 1 column 7"},
      {"(a: [1 2])", "expected ',' or ']' after list element"},
      {"(a: {\"k\" 1})", "expected ':' after map key"},
      {"(a: {1: 2})", "expected a map key"},
      {"(a: 1, 2)", "expected a field name"},
      {"(a: \"open", "unterminated string at line 1 column 5"},
      {"(a: r#\"x\")", "unterminated raw string"},
      {"(a: \"\\q\")", "unknown escape, found 'q'"},
      {"(a: \"\\u{D800}\")", "not a Unicode scalar value"},
      {"(a: \"\\u{110000}\")", "not a Unicode scalar value"},
      {"(a: \"\\u41\")", "expected '{' after '\\u'"},
      {"(a: \"\\u{1234567}\")", "1 to 6 hex digits"},
      {"(a: \"\\xFF\")", "two hex digits up to 7F"},
      {"(a: '')", "expected one character"},
      {"(a: 'ab')", "exactly one character"},
      {"(a: 0x)", "expected digits after the radix prefix"},
      {"(a: 0b102)", "invalid number"},
      {"(a: 12abc)", "invalid number"},
      {"(a: 1e)", "expected exponent digits"},
      {"(a: -)", "expected a number"},
      {"(a: Some)", "expected '(' after 'Some'"},
      {"(a: Some(1 2))", "expected ')' to close 'Some('"},
      {"(a: @)", "expected a value, found '@'"},
      {"(a: 1) x", "expected end of document, found 'x'"},
      {"(a: 1)\n/* open", "unterminated block comment at line 2 column 1"},
      {"/* a /* b */ (a: 1)", "unterminated block comment"},
      {"#![enable(x)", "unterminated attribute"},
      {"[1, 2]", "the document must be a struct or a map at line 1 column 1"},
      {"\n  42", "must be a struct or a map at line 2 column 3"},
      {"None", "must be a struct or a map"},
      {"(a: r#)", "expected a name after 'r#'"},
      {"(a: \xC3\xA9)", "found '\xC3\xA9' (U+00E9)"},
      {"(a: \x01)", "found byte 0x01"},
  };
  for (const auto& [ron, part] : cases) {
    auto parsed = parse_ron(ron, origin);
    ASSERT_FALSE(parsed) << ron << " parsed as " << dump(*parsed);
    EXPECT_NE(parsed.error().find(part), std::string::npos) << ron << ": " << parsed.error();
  }
}

TEST(RonParse, ColumnsCountCharactersNotBytes) {
  auto parsed = parse_ron("(a: \"\xC3\xA9t\xC3\xA9\" x)", origin);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("found 'x' at line 1 column 11"), std::string::npos) << parsed.error();
}

TEST(RonParse, NestingIsCappedWithoutExhaustingTheStack) {
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text = "(v: ";
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text + ")";
  };
  EXPECT_TRUE(parse_ron(nested(100, "[", "]"), origin));
  for (auto [open, close] : {std::pair{"[", "]"}, {"(x: ", ")"}, {"{a: ", "}"}, {"Some(", ")"},
                             {"(", ")"}, {"N(", ")"}}) {
    auto parsed = parse_ron(nested(200'000, open, close), origin);
    ASSERT_FALSE(parsed) << open;
    EXPECT_NE(parsed.error().find("nesting deeper than 128 levels"), std::string::npos) << parsed.error();
  }
}

// Truncations and byte flips of a real document must each give a tree or an
// error, never a crash; any truncation before the closing parenthesis must
// be an error.
TEST(RonParse, DamagedInputNeverCrashes) {
  const std::string text(full_config);
  const std::size_t last_close = text.rfind(')');
  for (std::size_t n = 0; n < text.size(); ++n) {
    auto parsed = parse_ron(text.substr(0, n), origin);
    if (n <= last_close) {
      EXPECT_FALSE(parsed) << "prefix of length " << n;
    }
  }
  const char replacements[] = {'\0', '"', '\'', '(', ')', '[', ']', '{', '}', ',', ':',
                               '/', '*', '\\', '#', 'r', '0', '\xFF', '\n'};
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (char c : replacements) {
      std::string damaged = text;
      damaged[i] = c;
      (void)parse_ron(damaged, origin);
    }
  }
  const std::string_view garbage[] = {
      "(", ")", "((", "(a:", "(a", "r", "r#", "r#\"", "'", "'\\", "\"\\", "\"\\u{", "#!",
      "#![", "Some(", "0x", "+", ".", "-.", "/", "/*", "{", "{a", "{a:", "[", "[,]", "(,)",
      "(a:,)", "\xFF\xFE", "\xC3", std::string_view("\0(a:1)", 6),
  };
  for (std::string_view g : garbage) EXPECT_FALSE(parse_ron(g, origin)) << g;
}

}  // namespace
}  // namespace zarnic::config
