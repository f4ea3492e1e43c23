#include "cli/env_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zarnic::cli {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Vars = std::map<std::string, std::string>;

// An in-memory environment: records what the parser applies, in order, and
// keeps values already present, as setenv without overwrite does.
struct FakeEnv {
  explicit FakeEnv(Vars initial = {}) : vars(std::move(initial)) {}

  Vars vars;
  Pairs applied;

  std::expected<void, std::string> parse(std::string_view text) {
    const EnvLookup lookup = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    const EnvApply apply = [this](const std::string& name,
                                  const std::string& value) -> std::expected<void, std::string> {
      applied.emplace_back(name, value);
      vars.try_emplace(name, value);
      return {};
    };
    return parse_env_text(text, lookup, apply);
  }
};

struct ParseCase {
  const char* what;
  std::string text;
  Pairs expected;
};

TEST(ParseEnvText, ParsesEntriesInFileOrder) {
  const std::vector<ParseCase> cases = {
      {"plain lines", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"no final line feed", "A=1", {{"A", "1"}}},
      {"blank and comment lines", "\n  # note\n\t\nA=1\n   #B=2\n", {{"A", "1"}}},
      {"export prefix", "export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
      {"variable called export", "export=1\nexport = 2", {{"export", "1"}, {"export", "2"}}},
      {"dotted and underscored names", "a.b.c=1\n_X9=2", {{"a.b.c", "1"}, {"_X9", "2"}}},
      {"blanks around = and value trimmed", "  A \t=  spaced  value \t", {{"A", "spaced  value"}}},
      {"empty values", "A=\nB=   \nC= # only a comment", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"inline comment needs a blank before #", "A=x # c\nB=x#c\nC=#c", {{"A", "x"}, {"B", "x#c"}, {"C", "#c"}}},
      {"quotes inside an unquoted value", "A=it's \"ok\"", {{"A", "it's \"ok\""}}},
      {"backslash in an unquoted value", R"(A=\$HOME\\ \#x\ )", {{"A", "$HOME\\ #x "}}},
      {"escaped blank keeps the # literal", R"(A=a\ #b)", {{"A", "a #b"}}},
      {"references in an unquoted value", "A=$HOME/x:${HOME}y:$HOMEz", {{"A", "/home/u/x:/home/uy:"}}},
      {"$NAME stops at a dot, ${NAME} takes it", "A=$DOT.X|${DOT.X}", {{"A", "d.X|dotted"}}},
      {"literal dollars", "A=$ 5 $1 cost$", {{"A", "$ 5 $1 cost$"}}},
      {"expanded trailing blanks are kept", "A=$PAD", {{"A", "p "}}},
      {"earlier lines are visible", "A=1\nB=${A}2\nC=\"$B$A\"", {{"A", "1"}, {"B", "12"}, {"C", "121"}}},
      {"single quotes are literal",
       R"(A='  $HOME \n \ # x  ' # c)",
       {{"A", R"(  $HOME \n \ # x  )"}}},
      {"single-quoted value spans lines", "A='one\n\ntwo'\nB=2", {{"A", "one\n\ntwo"}, {"B", "2"}}},
      {"double-quoted escapes and references",
       R"(A="q\" b\\ n\n r\r t\t d\$HOME $HOME ${HOME}!")",
       {{"A", "q\" b\\ n\n r\r t\t d$HOME /home/u /home/u!"}}},
      {"double-quoted value spans lines", "A=\"one\n  two\"\t#c\nB=2", {{"A", "one\n  two"}, {"B", "2"}}},
      {"comment right after a quote", "A='x'#c\nB=\"y\"#c", {{"A", "x"}, {"B", "y"}}},
      {"empty quoted values", "A=''\nB=\"\"", {{"A", ""}, {"B", ""}}},
      {"CRLF line ends", "A=1\r\nB='x\r\ny'\r\nC=\"p\r\nq\"\r\n", {{"A", "1"}, {"B", "x\ny"}, {"C", "p\nq"}}},
      {"byte-order mark", "\xEF\xBB\xBF" "A=1", {{"A", "1"}}},
  };
  for (const auto& c : cases) {
    FakeEnv env(Vars{{"HOME", "/home/u"}, {"DOT", "d"}, {"DOT.X", "dotted"}, {"PAD", "p "}});
    const auto result = env.parse(c.text);
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
    EXPECT_EQ(env.applied, c.expected) << c.what;
  }
}

TEST(ParseEnvText, ReferencesSeeValuesThatWonOverTheFile) {
  FakeEnv env(Vars{{"A", "kept"}});
  ASSERT_TRUE(env.parse("A=file\nB=$A").has_value());
  EXPECT_EQ(env.vars.at("B"), "kept");
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(ParseEnvText, SyntaxErrorsNameTheLineWhereTheEntryBegan) {
  const std::vector<ErrorCase> cases = {
      {"A=1\nB\nC=3", "syntax error on line 2: expected '=' after variable name"},
      {"A 1", "syntax error on line 1: expected '=' after variable name"},
      {"export A", "syntax error on line 1: expected '=' after variable name"},
      {"1A=x", "syntax error on line 1: invalid variable name"},
      {"A-B=x", "syntax error on line 1: invalid variable name"},
      {"\n\n=x", "syntax error on line 3: invalid variable name"},
      {"A='x\nB=2\n", "syntax error on line 1: unterminated single-quoted value"},
      {"A=1\n\nB=\"secret\n\n", "syntax error on line 3: unterminated double-quoted value"},
      {"A=\"x\\", "syntax error on line 1: unterminated double-quoted value"},
      {"A='x'\nB='one\ntwo' y", "syntax error on line 2: unexpected characters after closing quote"},
      {"A=\"x\"y", "syntax error on line 1: unexpected characters after closing quote"},
      {"A=\"a\\qb\"", "syntax error on line 1: unknown escape sequence in double-quoted value"},
      {"A=\"a\\\nb\"", "syntax error on line 1: unknown escape sequence in double-quoted value"},
      {"A=${B", "syntax error on line 1: missing '}' after '${'"},
      {"A=\"${B\"\nC=}", "syntax error on line 1: missing '}' after '${'"},
      {"A=${B-x}", "syntax error on line 1: invalid variable name in '${...}' reference"},
      {"A=${}", "syntax error on line 1: invalid variable name in '${...}' reference"},
      {"A=${1X}", "syntax error on line 1: invalid variable name in '${...}' reference"},
      {"A=x\\\nB=2", "syntax error on line 1: backslash at end of line"},
      {std::string("A=x\0y", 5), "syntax error on line 1: value contains a NUL character"},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    const auto result = env.parse(c.text);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(ParseEnvText, FailurePartWayKeepsEarlierEntriesAndStops) {
  FakeEnv env;
  const auto result = env.parse("A=1\nB='two\nlines'\nC\nD=4\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "syntax error on line 4: expected '=' after variable name");
  EXPECT_EQ(env.applied, (Pairs{{"A", "1"}, {"B", "two\nlines"}}));
}

TEST(ParseEnvText, ApplyErrorStopsTheParseAndIsReturnedAsItIs) {
  std::vector<std::string> seen;
  const EnvLookup lookup = [](const std::string&) { return std::nullopt; };
  const EnvApply apply = [&](const std::string& name,
                             const std::string&) -> std::expected<void, std::string> {
    seen.push_back(name);
    if (name == "B") return std::unexpected(std::string("no room"));
    return {};
  };
  const auto result = parse_env_text("A=1\nB=2\nC=3", lookup, apply);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no room");
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B"}));
}

TEST(QuotePath, EscapesQuotesBackslashesControlsAndInvalidBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"dir/.env", R"("dir/.env")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\xC2\x85", R"("\u{85}")"},
      {"a\xFF\xC3", R"("a\xFF\xC3")"},
      {"\xC0\xAF", R"("\xC0\xAF")"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quote_path(text), quoted);
}

// Loads real files into the real process environment. Each test uses its own
// variable names and removes them afterwards.
class LoadEnvFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("zarnic-env-file-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    for (const auto& name : vars_) ::unsetenv(name.c_str());
    std::filesystem::remove_all(dir_);
  }

  std::string write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // Registers `name` for clean-up and returns it.
  std::string var(const std::string& name) {
    vars_.push_back("ZARNIC_ENV_FILE_TEST_" + name);
    ::unsetenv(vars_.back().c_str());
    return vars_.back();
  }
  static std::optional<std::string> env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::filesystem::path dir_;
  std::vector<std::string> vars_;
};

TEST_F(LoadEnvFile, SetVariablesWinOverTheFile) {
  const auto kept = var("KEPT");
  const auto ref = var("REF");
  const auto fresh = var("FRESH");
  const auto twice = var("TWICE");
  ::setenv(kept.c_str(), "from-env", 1);
  const auto path = write("a.env", kept + "=from-file\n" + ref + "=\"<$" + kept + ">\"\n" + fresh +
                                       "='new'\n" + twice + "=first\n" + twice + "=second\n");

  ASSERT_TRUE(load_env_file(path).has_value());
  EXPECT_EQ(env(kept), "from-env");
  EXPECT_EQ(env(ref), "<from-env>");
  EXPECT_EQ(env(fresh), "new");
  EXPECT_EQ(env(twice), "first");
}

TEST_F(LoadEnvFile, SyntaxErrorLeavesEarlierVariablesApplied) {
  const auto before = var("BEFORE");
  const auto after = var("AFTER");
  const auto path = write("bad.env", before + "=one\n# c\nTOKEN 's3cret'\n" + after + "=two\n");

  const auto result = load_env_file(path);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "failed to load env file " + quote_path(path) +
                                ": syntax error on line 3: expected '=' after variable name");
  EXPECT_EQ(env(before), "one");
  EXPECT_EQ(env(after), std::nullopt);
}

TEST_F(LoadEnvFile, OpenAndReadFailuresGiveTheOsError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing/x\"y\nz.env",
       R"(failed to load env file "missing/x\"y\nz.env": No such file or directory (os error 2))"},
      {"", R"(failed to load env file "": No such file or directory (os error 2))"},
      {dir_.string(), "failed to load env file " + quote_path(dir_.string()) +
                          ": Is a directory (os error 21)"},
  };
  for (const auto& [path, message] : cases) {
    const auto result = load_env_file(path);
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_EQ(result.error(), message);
  }
}

}  // namespace
}  // namespace zarnic::cli
