#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/formats.hpp"
#include "config_tree_dump.hpp"

namespace zarnic::config {
namespace {

using namespace std::literals;
using testing::dump;

std::string parse_dump(std::string_view text) {
  auto parsed = parse_ini(text, "test.ini");
  if (!parsed) return "error: " + parsed.error();
  return dump(*parsed);
}

struct Case {
  const char* name;
  std::string_view text;
  std::string_view expected;
};

TEST(IniParse, ValidDocuments) {
  const Case cases[] = {
      {"full configuration",
       "; zarnic settings\n"
       "[database]\n"
       "path = /var/lib/zarnic/zarnic.db\n"
       "\n"
       "[http]\n"
       "bind = 0.0.0.0:8080\n"
       "[mqtt]\n"
       "bind: [::]:1883\n"
       "# registration is open for now\n"
       "[registration]\n"
       "mode = open\n"
       "[registration.policy]\n"
       "type = hook\n"
       "hook_url = https://hooks.example/register?a=1&b=2\n"
       "[suspension]\n"
       "type = push\n"
       "[admin]\n"
       "api_key = \"0123abcd\"\n"
       "[notifications]\n"
       "notify_secret = 's3cr3t'\n"
       "[jwt]\n"
       "signing_key = c2lnbmluZy1rZXk\n"
       "ttl_seconds = 3600\n",
       R"({database: {path: "/var/lib/zarnic/zarnic.db"}, http: {bind: "0.0.0.0:8080"}, )"
       R"(mqtt: {bind: "[::]:1883"}, registration: {mode: "open", policy: {type: "hook", )"
       R"(hook_url: "https://hooks.example/register?a=1&b=2"}}, suspension: {type: "push"}, )"
       R"(admin: {api_key: "0123abcd"}, notifications: {notify_secret: "s3cr3t"}, )"
       R"(jwt: {signing_key: "c2lnbmluZy1rZXk", ttl_seconds: "3600"}})"},
      {"empty text", "", "{}"},
      {"only comments and blanks", "  ; a\n# b\n\n   \t\n", "{}"},
      {"keys before any section go to the root", "name = z\n[s]\nk = v\n", R"({name: "z", s: {k: "v"}})"},
      {"empty section is kept", "[admin]\n", "{admin: {}}"},
      {"reopened section adds to the same table", "[a]\nx = 1\n[b]\n[a]\ny = 2\n",
       R"({a: {x: "1", y: "2"}, b: {}})"},
      {"dotted sections nest under an existing parent", "[r]\nmode = policy\n[ r . policy ]\ntype = push\n",
       R"({r: {mode: "policy", policy: {type: "push"}}})"},
      {"dotted key nests inside the section", "[registration]\npolicy.type = hook\n",
       R"({registration: {policy: {type: "hook"}}})"},
      {"case is kept", "[Database]\nPath = X\n", R"({Database: {Path: "X"}})"},
      {"separator is the first '=' or ':'", "url = http://h:1/p?q=1\ntime: 12:30=x\n",
       R"({url: "http://h:1/p?q=1", time: "12:30=x"})"},
      {"values are trimmed, comment characters inside a value are text",
       "a =   spaced out  \t\nb = x ; not a comment\nc = #nope\n",
       R"({a: "spaced out", b: "x ; not a comment", c: "#nope"})"},
      {"empty value", "a =\nb = \"\"\n", R"({a: "", b: ""})"},
      {"double quotes keep blanks and read escapes", R"(a = "  q \"x\" \\ \n\t ")",
       R"({a: "  q \"x\" \\ \n\t "})"},
      {"single quotes are verbatim", R"(a = ' \n "x" ')", R"({a: " \\n \"x\" "})"},
      {"quotes only count when they wrap the value", "a = say \"hi\"\nb = it's\n",
       R"({a: "say \"hi\"", b: "it's"})"},
      {"duplicate key: the last wins", "a = 1\nb = 2\na = 3\n", R"({a: "3", b: "2"})"},
      {"a section replaces an earlier value of its name", "[r]\npolicy = x\n[r.policy]\ntype = push\n",
       R"({r: {policy: {type: "push"}}})"},
      {"a value replaces an earlier section of its name", "[r.policy]\ntype = push\n[r]\npolicy = none\n",
       R"({r: {policy: "none"}})"},
      {"CRLF line ends, byte order mark, no final newline", "\xEF\xBB\xBF[s]\r\nk = v\r\nq = \"w\"\r\nlast = 1",
       R"({s: {k: "v", q: "w", last: "1"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dump(c.text), c.expected) << c.name;
}

TEST(IniParse, MalformedInputsNameTheFaultAndPlace) {
  const Case cases[] = {
      {"line that is not a key/value", "a = 1\n\n  junk line\n", "expected '=' or ':' after key at line 3 column 12"},
      {"unterminated section header", "[database\npath = x\n", "unterminated section header, expected ']' at line 1"},
      {"text after a section header", "[db] ; comment\n", "unexpected text after section header at line 1 column 6"},
      {"empty section name", "[  ]\n", "empty section name at line 1"},
      {"empty part of a dotted section", "[a..b]\n", "empty part in dotted section name at line 1"},
      {"trailing dot in a section", "[a.]\n", "empty part in dotted section name"},
      {"missing key", "[s]\n = v\n", "empty key at line 2"},
      {"empty part of a dotted key", "a. = v\n", "empty part in dotted key at line 1"},
      {"unterminated double quote", "a = \"abc\n", "unterminated string, expected \" at line 1 column 9"},
      {"closing quote escaped", "a = \"abc\\\"\n", "unterminated string"},
      {"unterminated single quote", "a = 'abc\n", "unterminated string, expected '"},
      {"text after the closing quote", "a = \"x\" y\n", "unexpected text after closing quote at line 1 column 9"},
      {"unknown escape", "\n\na = \"x\\q\"\n", "unknown escape '\\q' at line 3 column 7"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ini(c.text, "test.ini");
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_NE(parsed.error().find(c.expected), std::string::npos) << c.name << ": " << parsed.error();
  }
}

TEST(IniParse, NestingDepthIsCapped) {
  std::string name = "s";
  for (int i = 1; i < 127; ++i) name += ".s";
  EXPECT_TRUE(parse_ini("[" + name + "]\nk = v\n", "x.ini").has_value());

  const auto too_deep = parse_ini("[" + name + ".s]\nk = v\n", "x.ini");
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_NE(too_deep.error().find("nesting deeper than 128 levels at line 1"), std::string::npos) << too_deep.error();

  const auto deep_key = parse_ini("[" + name + "]\nk.k = v\n", "x.ini");
  ASSERT_FALSE(deep_key.has_value());
  EXPECT_NE(deep_key.error().find("at line 2"), std::string::npos) << deep_key.error();
}

void expect_origin_everywhere(const Value& value, const std::string& origin, const std::string& where) {
  EXPECT_EQ(value.origin, origin) << where;
  if (const auto* table = value.as_table()) {
    for (const auto& [key, item] : table->entries()) expect_origin_everywhere(item, origin, where + "." + key);
  }
}

TEST(IniParse, EveryValueCarriesTheOrigin) {
  const auto parsed = parse_ini("top = 1\n[a.b]\nc = x\nd.e = 'y'\n[f]\n", "conf/zarnic.ini");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  expect_origin_everywhere(*parsed, "conf/zarnic.ini", "root");
}

// Random lines built from the characters that steer the parser: every input
// must give a table or an error, never a crash.
TEST(IniParse, GarbageGivesTreeOrError) {
  constexpr std::string_view kAlphabet = "[]=:;#.\"'\\ \t\r\nabc\xEF\xBB\xBF\x00\xff"sv;
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 60);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (std::size_t n = length(random); n > 0; --n) text.push_back(kAlphabet[pick(random)]);
    const auto parsed = parse_ini(text, "g.ini");
    if (parsed) {
      EXPECT_NE(parsed->as_table(), nullptr);
    } else {
      EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
    }
  }
}

}  // namespace
}  // namespace zarnic::config
