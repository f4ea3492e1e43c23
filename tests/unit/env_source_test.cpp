#include "config/env_source.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zarnic::config {
namespace {

TEST(TypedEnvValue, BooleansThenIntegersThenFloatsElseText) {
  const std::pair<const char*, Value::Data> cases[] = {
      {"true", true},
      {"FALSE", false},
      {"True", true},
      {"42", std::int64_t{42}},
      {"0042", std::int64_t{42}},
      {"-7", std::int64_t{-7}},
      {"+7", std::int64_t{7}},
      {"9223372036854775807", std::int64_t{9223372036854775807}},
      {"9223372036854775808", 9223372036854775808.0},
      {"1e3", 1000.0},
      {"1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"-2.5E-1", -0.25},
      {"", std::string("")},
      {" 42", std::string(" 42")},
      {"42 ", std::string("42 ")},
      {"1e", std::string("1e")},
      {".", std::string(".")},
      {"0x10", std::string("0x10")},
      {"yes", std::string("yes")},
      {"0.0.0.0:8080", std::string("0.0.0.0:8080")},
      {"--", std::string("--")},
      {"+-1", std::string("+-1")},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(typed_env_value(text).data, expected) << '"' << text << '"';
  }
  EXPECT_TRUE(std::isinf(std::get<double>(typed_env_value("inf").data)));
  EXPECT_TRUE(std::isnan(std::get<double>(typed_env_value("NaN").data)));
}

TEST(EnvSource, PrefixedNamesBecomeLowerCaseDottedKeys) {
  const EnvVars vars{
      {"ZARNIC__DATABASE__PATH", "z.db"},
      {"zarnic__http__BIND", "0.0.0.0:1"},
      {"ZARNIC__REGISTRATION__POLICY__HOOK_URL", "http://hook"},
      {"ZARNIC__ADMIN__API_KEY", ""},
      {"ZARNIC__JWT__TTL_SECONDS", "60"},
      {"ZARNIC_CONFIG", "ignored.toml"},
      {"ZARNIC_", "ignored"},
      {"ZARNIC__", "ignored"},
      {"ZARNIC__A____B", "ignored: empty key part"},
      {"OTHER__DATABASE__PATH", "ignored"},
  };
  const Value root = env_source(vars);
  const Table& t = *root.as_table();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(*t.find("database")->as_table()->find("path")->as_string(), "z.db");
  EXPECT_EQ(*t.find("http")->as_table()->find("bind")->as_string(), "0.0.0.0:1");
  const Table& policy = *t.find("registration")->as_table()->find("policy")->as_table();
  EXPECT_EQ(*policy.find("hook_url")->as_string(), "http://hook");
  EXPECT_EQ(*t.find("admin")->as_table()->find("api_key")->as_string(), "");
  EXPECT_EQ(t.find("jwt")->as_table()->find("ttl_seconds")->data, Value::Data{std::int64_t{60}});
  EXPECT_TRUE(t.find("jwt")->as_table()->find("ttl_seconds")->origin.empty());
}

TEST(EnvSource, NonUtf8VariablesAreIgnored) {
  const Value root = env_source({{"ZARNIC__DATABASE__PATH", "bad\xff"}});
  EXPECT_TRUE(root.as_table()->empty());
}

}  // namespace
}  // namespace zarnic::config
