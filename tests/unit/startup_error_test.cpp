#include "startup_error.hpp"

#include <gtest/gtest.h>

namespace zarnic {
namespace {

TEST(StartupErrorReport, CausesBlockOnlyWhenThereAreCauses) {
  EXPECT_EQ(format_report({"missing field `database`", {}}), "Error: missing field `database`\n");
  EXPECT_EQ(format_report({"two\nlines", {}}), "Error: two\nlines\n");
  EXPECT_EQ(format_report({"outer", {"inner"}}), "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(format_report({"outer", {"middle", "inner"}}),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n");
}

}  // namespace
}  // namespace zarnic
