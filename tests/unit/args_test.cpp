#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zarnic::cli {
namespace {

struct Case {
  std::vector<std::string> args;
  std::optional<std::string> zarnic_config;
  bool usage;
  std::string config_path;
  std::optional<std::string> env_file;
};

TEST(ScanArgs, Rules) {
  const std::optional<std::string> none;
  const Case cases[] = {
      {{}, none, false, "zarnic.toml", none},
      {{"-h"}, none, true, "", none},
      {{"--help"}, none, true, "", none},
      {{"my.toml", "--help"}, none, true, "", none},
      {{"--env=x", "-h", "--env"}, none, true, "", none},
      {{"-x"}, none, false, "-x", none},
      {{"a.toml", "b.toml"}, none, false, "a.toml", none},
      {{"--env"}, none, false, "zarnic.toml", none},
      {{"--env", "first", "--env", "second"}, none, false, "zarnic.toml", "second"},
      {{"--env", "first", "--env"}, none, false, "zarnic.toml", none},
      {{"--env", "--help"}, none, false, "zarnic.toml", "--help"},
      {{"--env="}, none, false, "zarnic.toml", ""},
      {{"--env=a=b", "c.toml"}, none, false, "c.toml", "a=b"},
      {{"--env", "f", "--env=g"}, none, false, "zarnic.toml", "g"},
      {{"--envx"}, none, false, "--envx", none},
      {{"-H"}, none, false, "-H", none},
      {{}, "from-env.toml", false, "from-env.toml", none},
      {{}, "", false, "", none},
      {{"arg.toml"}, "from-env.toml", false, "arg.toml", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = scan_args(c.args, c.zarnic_config);
    ASSERT_EQ(std::holds_alternative<ShowUsage>(result), c.usage);
    if (c.usage) continue;
    const Args& args = std::get<Args>(result);
    EXPECT_EQ(args.config_path, c.config_path);
    EXPECT_EQ(args.env_file, c.env_file);
  }
}

}  // namespace
}  // namespace zarnic::cli
