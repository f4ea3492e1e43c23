#include "config/value.hpp"

#include <gtest/gtest.h>

namespace zarnic::config {
namespace {

TEST(FloatText, PositionalShortestDigits) {
  const std::pair<double, const char*> cases[] = {
      {1e3, "1000"},          {0.5, "0.5"},        {1.5, "1.5"},
      {-2.25, "-2.25"},       {0.0, "0"},          {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},    {123.456, "123.456"}, {0.1 + 0.2, "0.30000000000000004"},
      {42.0, "42"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text) << value;
}

TEST(FloatText, NonFinite) {
  EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "-inf");
}

Value table_of(std::initializer_list<std::pair<const char*, Value>> entries) {
  Table t;
  for (const auto& [k, v] : entries) t.set(k, v);
  return Value{t};
}

TEST(Merge, TablesMergeKeyByKeyOtherValuesReplace) {
  Value base = table_of({{"db", table_of({{"path", Value{std::string("a")}}, {"x", Value{std::int64_t{1}}}})},
                         {"name", Value{std::string("n")}}});
  Value overlay = table_of({{"db", table_of({{"path", Value{std::string("b")}}})},
                            {"name", table_of({})}});
  merge_into(base, overlay);
  const Table& root = *base.as_table();
  EXPECT_EQ(*root.find("db")->as_table()->find("path")->as_string(), "b");
  EXPECT_EQ(std::get<std::int64_t>(root.find("db")->as_table()->find("x")->data), 1);
  EXPECT_NE(root.find("name")->as_table(), nullptr);
}

TEST(SetPath, CreatesTablesAndReplacesScalarsOnTheWay) {
  Value root{Table{}};
  set_path(root, {"registration", "mode"}, Value{std::string("open")});
  set_path(root, {"registration", "policy", "type"}, Value{std::string("hook")});
  set_path(root, {"database"}, Value{std::string("flat")});
  set_path(root, {"database", "path"}, Value{std::string("z.db")});
  const Table& t = *root.as_table();
  EXPECT_EQ(*t.find("registration")->as_table()->find("mode")->as_string(), "open");
  EXPECT_EQ(*t.find("registration")->as_table()->find("policy")->as_table()->find("type")->as_string(), "hook");
  EXPECT_EQ(*t.find("database")->as_table()->find("path")->as_string(), "z.db");
}

}  // namespace
}  // namespace zarnic::config
