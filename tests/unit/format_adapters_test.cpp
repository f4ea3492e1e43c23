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

using Parser = ParseResult (*)(std::string_view, const std::string&);

std::string parse_dump(Parser parse, std::string_view text) {
  auto parsed = parse(text, "test");
  if (!parsed) return "error: " + parsed.error();
  return dump(*parsed);
}

struct Case {
  const char* name;
  std::string_view text;
  std::string_view expected;
};

void expect_trees(Parser parse, std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(parse_dump(parse, c.text), c.expected) << c.name;
}

// Each case's error must contain `expected`.
void expect_errors(Parser parse, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    const auto parsed = parse(c.text, "test");
    if (parsed) {
      ADD_FAILURE() << c.name << ": parsed as " << dump(*parsed);
      continue;
    }
    EXPECT_NE(parsed.error().find(c.expected), std::string::npos) << c.name << ": " << parsed.error();
  }
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The configuration every format below spells in its own syntax.
constexpr std::string_view kConfigTree =
    R"({database: {path: "/var/lib/zarnic/zarnic.db"}, http: {bind: "0.0.0.0:8080"}, )"
    R"(registration: {mode: "policy", policy: {type: "hook", hook_url: "https://hooks.example/r"}}, )"
    R"(admin: {api_key: "k"}, jwt: {signing_key: "c2ln", ttl_seconds: 3600}})";

TEST(TomlParse, ValidDocuments) {
  expect_trees(parse_toml, {
      {"configuration",
       "# zarnic\n"
       "[database]\npath = \"/var/lib/zarnic/zarnic.db\"\n"
       "[http]\nbind = \"0.0.0.0:8080\"\n"
       "[registration]\nmode = \"policy\"\n"
       "[registration.policy]\ntype = \"hook\"  # or push\nhook_url = \"https://hooks.example/r\"\n"
       "[admin]\napi_key = 'k'\n"
       "[jwt]\nsigning_key = \"c2ln\"\nttl_seconds = 3600\n",
       kConfigTree},
      {"empty document", "", "{}"},
      {"scalars keep the file's key order",
       "z = \"a\\tb\\u00e9\"\nlit = 'C:\\x'\nmulti = \"\"\"\nline one\nline two\"\"\"\n"
       "i = -42\nhex = 0xff\nbig = 9_223_372_036_854_775_807\n"
       "f = 1.5\ne = 6.02e23\nneg_inf = -inf\nnan = nan\nb = true\n",
       R"({z: "a\tbé", lit: "C:\\x", multi: "line one\nline two", i: -42, hex: 255, )"
       R"(big: 9223372036854775807, f: 1.5, e: 6.02e+23, neg_inf: -inf, )"
       R"(nan: nan, b: true})"},
      {"dates and times keep their TOML text",
       "ld = 1979-05-27\nlt = 07:32:00\nodt = 1979-05-27T07:32:00Z\n"
       "off = 1979-05-27T00:32:00-07:00\nldt = 1979-05-27T07:32:00.5\n",
       R"({ld: "1979-05-27", lt: "07:32:00", odt: "1979-05-27T07:32:00Z", )"
       R"(off: "1979-05-27T00:32:00-07:00", ldt: "1979-05-27T07:32:00.5"})"},
      {"arrays, inline tables, arrays of tables, dotted keys",
       "arr = [1, \"two\", [3.0], []]\ninline = { x = 1, y = { z = false } }\n"
       "a.b.c = 1\n[[servers]]\nname = \"a\"\n[[servers]]\nname = \"b\"\n",
       R"({arr: [1, "two", [3.0], []], inline: {x: 1, y: {z: false}}, a: {b: {c: 1}}, )"
       R"(servers: [{name: "a"}, {name: "b"}]})"},
  });
}

TEST(TomlParse, MalformedInputsNameTheFaultAndPlace) {
  expect_errors(parse_toml, {
      {"missing value", "a = \n", "expected value, saw '\\n' at line 1 column 5"},
      {"unterminated header", "[a\n", "expected ']'"},
      {"redefined key", "a = 1\na = 2\n", "cannot redefine existing integer 'a' at line 2"},
      {"redefined table", "[a]\n[a]\n", "cannot redefine existing table 'a' at line 2"},
      {"bad boolean", "\n\nb = tru\n", "at line 3"},
      {"two pairs on a line", "a = 1 b = 2", "at line 1 column 7"},
      {"unterminated string", "x = \"abc\n", "at line 1"},
  });
}

TEST(TomlParse, NestingDepthIsCapped) {
  EXPECT_TRUE(parse_toml("a = " + repeat("[", 127) + repeat("]", 127), "t"));
  expect_errors(parse_toml, {{"128 arrays under the root", "a = " + repeat("[", 128) + repeat("]", 128),
                              "nesting deeper than 128 levels at line 1"}});
}

TEST(JsonParse, ValidDocuments) {
  expect_trees(parse_json, {
      {"configuration",
       R"({"database": {"path": "/var/lib/zarnic/zarnic.db"}, "http": {"bind": "0.0.0.0:8080"},
          "registration": {"mode": "policy", "policy": {"type": "hook", "hook_url": "https://hooks.example/r"}},
          "admin": {"api_key": "k"}, "jwt": {"signing_key": "c2ln", "ttl_seconds": 3600}})",
       kConfigTree},
      {"empty object", " {} \n", "{}"},
      {"every value type, key order kept",
       R"({"z": "a\u00e9\n\"", "min": -9223372036854775808, "max": 9223372036854775807,
           "past_int64": 9223372036854775808, "f": 1.5, "e": 1e3, "t": true, "n": null,
           "arr": [1, [2, {}]], "o": {"y": 1, "x": 2}})",
       R"({z: "aé\n\"", min: -9223372036854775808, max: 9223372036854775807, )"
       R"(past_int64: 9.223372036854776e+18, f: 1.5, e: 1000.0, t: true, n: null, )"
       R"(arr: [1, [2, {}]], o: {y: 1, x: 2}})"},
      {"duplicate key: the last wins", R"({"a": 1, "a": 2})", "{a: 2}"},
      {"byte order mark", "\xEF\xBB\xBF{\"a\": 1}", "{a: 1}"},
  });
}

TEST(JsonParse, MalformedInputsNameTheFaultAndPlace) {
  expect_errors(parse_json, {
      {"empty text", "", "incomplete JSON at line 1 column 1"},
      {"root is an array", "[1]", "expected an object at the top level at line 1 column 1"},
      {"root is a number", "  \n 5", "expected an object at the top level at line 2 column 2"},
      {"trailing comma", "{\"a\":1,}", "syntax error at line 1 column 8"},
      {"bad literal", "{\n\"a\": tru}", "at line 2 column 6"},
      {"missing colon", "{\"a\" 1}", "at line 1 column 6"},
      {"unterminated object", "{\"a\": 1", "incomplete JSON"},
      {"two documents", "{} {}", "extra data at line 1 column 4"},
      {"comments are not JSON", "{\"a\":1} // c", "at line 1 column 9"},
      {"invalid UTF-8 in a string", "{\"a\":\"\xff\"}", "at line 1"},
  });
}

TEST(JsonParse, NestingDepthIsCapped) {
  EXPECT_TRUE(parse_json("{\"a\":" + repeat("[", 127) + repeat("]", 127) + "}", "t"));
  expect_errors(parse_json, {{"128 arrays under the root", "{\"a\":" + repeat("[", 128) + repeat("]", 128) + "}",
                              "nesting deeper than 128 levels at line 1"}});
}

TEST(YamlParse, ValidDocuments) {
  expect_trees(parse_yaml, {
      {"configuration",
       "# zarnic\n"
       "database:\n  path: /var/lib/zarnic/zarnic.db\n"
       "http:\n  bind: \"0.0.0.0:8080\"\n"
       "registration:\n  mode: policy\n  policy:\n    type: hook   # or push\n"
       "    hook_url: https://hooks.example/r\n"
       "admin: {api_key: k}\n"
       "jwt:\n  signing_key: 'c2ln'\n  ttl_seconds: 3600\n",
       kConfigTree},
      {"empty text", "", "{}"},
      {"only a comment", "# nothing yet\n", "{}"},
      {"explicit null document", "---\n~\n", "{}"},
      {"sequences, flow collections, key order kept",
       "z: [1, two, {x: 3}]\na:\n  - b\n  - - c\n  - {}\nempty: []\n",
       R"({z: [1, "two", {x: 3}], a: ["b", ["c"], {}], empty: []})"},
      {"block scalars are text", "lit: |\n  one\n  two\nfold: >\n  a\n  b\n",
       R"({lit: "one\ntwo\n", fold: "a b\n"})"},
      {"aliases copy the anchored value", "base: &b {host: h, port: 1}\nother: *b\nlist: [&x 5, *x]\n",
       R"({base: {host: "h", port: 1}, other: {host: "h", port: 1}, list: [5, 5]})"},
      {"keys are their scalar text", "1: a\ntrue: b\n'q': c\n", R"({1: "a", true: "b", q: "c"})"},
      {"duplicate key: the last wins", "a: 1\nb: 2\na: 3\n", "{a: 3, b: 2}"},
  });
}

// Plain scalars follow the YAML 1.2 core schema; quoted and !!str ones stay text.
TEST(YamlParse, ScalarTypes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "null"},           {"~", "null"},          {"null", "null"},       {"Null", "null"},
      {"NULL", "null"},       {"nul", R"("nul")"},    {"true", "true"},       {"True", "true"},
      {"FALSE", "false"},     {"tRUE", R"("tRUE")"},  {"yes", R"("yes")"},    {"on", R"("on")"},
      {"0", "0"},             {"-12", "-12"},         {"+12", "12"},          {"007", "7"},
      {"0x1F", "31"},         {"0o17", "15"},         {"0b101", R"("0b101")"}, {"-0x10", R"("-0x10")"},
      {"1_000", R"("1_000")"}, {"0x", R"("0x")"},     {"+", R"("+")"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9.223372036854776e+18"},
      {"0xFFFFFFFFFFFFFFFF", "1.8446744073709552e+19"},
      {"1.5", "1.5"},  {".5", "0.5"},   {"-1.", "-1.0"},   {"1e3", "1000.0"},
      {"+2.5E-1", "0.25"}, {"1e400", "inf"}, {".inf", "inf"}, {"-.Inf", "-inf"},
      {".NaN", "nan"}, {"nan", R"("nan")"},    {"1.2.3", R"("1.2.3")"}, {"1e", R"("1e")"},
      {".", R"(".")"},        {"e5", R"("e5")"},      {"12:30", R"("12:30")"}, {"text here", R"("text here")"},
      {"'true'", R"("true")"}, {"\"12\"", R"("12")"}, {"''", R"("")"},         {"!!str 12", R"("12")"},
      {"!!str", R"("")"},     {"!!str ~", R"("~")"},  {"!!int 0x10", "16"},    {"!!float 5", "5.0"},
      {"!!bool True", "true"}, {"!!null ''", "null"}, {"!custom 5", R"("5")"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_dump(parse_yaml, "v: " + std::string(text) + "\n"), "{v: " + std::string(expected) + "}")
        << text;
  }
}

TEST(YamlParse, MalformedInputsNameTheFaultAndPlace) {
  expect_errors(parse_yaml, {
      {"root is a sequence", "- 1\n", "expected a map at the top level at line 1 column 1"},
      {"root is a scalar", "just text", "expected a map at the top level"},
      {"several documents", "a: 1\n---\nb: 2\n", "expected a single document, found another at line 2"},
      {"unclosed flow sequence", "a: [1,\n", "end of sequence flow not found at line 2"},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "at line 3"},
      {"map value on a key line", "a: b: c\n", "illegal map value at line 1 column 5"},
      {"undefined alias", "a: *nope\n", "the referenced anchor is not defined at line 1"},
      {"collection as a key", "? [a]\n: 1\n", "map key must be a scalar at line 1 column 3"},
      {"!!int that is not one", "a: 1\nb: !!int abc\n", "invalid !!int value \"abc\" at line 2 column 4"},
      {"!!bool that is not one", "a: !!bool yes\n", "invalid !!bool value \"yes\""},
      {"!!float that is not one", "a: !!float x\n", "invalid !!float value \"x\""},
      {"!!null that is not one", "a: !!null 0\n", "invalid !!null value \"0\""},
      {"empty key", "a: 1\n: 2\n", "map key is empty at line 2 column 1"},
      {"text that yields endless empty documents", "&>,", "expected a single document"},
  });
}

TEST(YamlParse, NestingAndExpansionAreBounded) {
  EXPECT_TRUE(parse_yaml("a: " + repeat("[", 127) + repeat("]", 127), "t"));
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 7; ++level) {
    laughs += fmt::format("l{0}: &l{0} [{1}]\n", level, repeat(fmt::format("*l{}, ", level - 1), 10));
  }
  expect_errors(parse_yaml, {
      {"128 sequences under the root", "a: " + repeat("[", 128) + repeat("]", 128),
       "nesting deeper than 128 levels at line 1"},
      {"sequence holding itself", "a: &s [1, *s]\n", "alias refers to a node that contains it at line 1 column 11"},
      {"aliases that multiply", laughs, "document expands to more than 100000 values"},
  });
}

void expect_origin_everywhere(const Value& value, const std::string& origin, const std::string& where) {
  EXPECT_EQ(value.origin, origin) << where;
  if (const auto* table = value.as_table()) {
    for (const auto& [key, item] : table->entries()) expect_origin_everywhere(item, origin, where + "." + key);
  }
  if (const auto* array = std::get_if<Array>(&value.data)) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      expect_origin_everywhere((*array)[i], origin, fmt::format("{}[{}]", where, i));
    }
  }
}

struct Format {
  const char* name;
  Parser parse;
  std::string_view nested;
  std::string_view alphabet;  // characters that steer this parser
};

const Format kFormats[] = {
    {"toml", parse_toml, "top = 1\n[a.b]\nc = [\"x\", { d = 2.5 }]\nn = 1979-05-27\n",
     "[]{}=\".,#'\\\n \tabc1-:+eE_"sv},
    {"json", parse_json, R"({"top": 1, "a": {"b": {"c": ["x", {"d": 2.5}], "n": null}}})",
     "{}[]:,\"\\0123-.eE tfnul\n\xff"sv},
    {"yaml", parse_yaml, "top: 1\na:\n  b:\n    c: [x, {d: 2.5}]\n    n: ~\n    s: &s {e: f}\n    t: *s\n",
     "-:?[]{}&*!|>'\"#%@,. \n\tab1~\0"sv},
};

TEST(FormatAdapters, EveryValueCarriesTheOrigin) {
  for (const auto& format : kFormats) {
    const auto parsed = format.parse(format.nested, "conf/zarnic.cfg");
    ASSERT_TRUE(parsed.has_value()) << format.name << ": " << parsed.error();
    expect_origin_everywhere(*parsed, "conf/zarnic.cfg", format.name);
  }
}

// Random texts built from each format's significant characters: every input
// must give a table or an error, never a crash or an escaping exception.
TEST(FormatAdapters, GarbageGivesTreeOrError) {
  std::mt19937 random(11);
  for (const auto& format : kFormats) {
    std::uniform_int_distribution<std::size_t> pick(0, format.alphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> length(0, 40);
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      for (std::size_t n = length(random); n > 0; --n) text.push_back(format.alphabet[pick(random)]);
      const auto parsed = format.parse(text, "g");
      if (parsed) {
        EXPECT_NE(parsed->as_table(), nullptr) << format.name << ": " << text;
      } else {
        EXPECT_FALSE(parsed.error().empty()) << format.name << ": " << text;
      }
    }
  }
}

}  // namespace
}  // namespace zarnic::config
