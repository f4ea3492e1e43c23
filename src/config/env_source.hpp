#pragma once
// The `ZARNIC__` environment source: turns prefixed environment variables
// into a configuration tree of typed values.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/value.hpp"

namespace zarnic::config {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The process environment as name/value pairs, in the order it lists them.
EnvVars process_environment();

// Types one environment value: "true"/"false" in any case become booleans,
// then signed 64-bit decimal integers, then floating-point numbers; anything
// else (including empty text) stays text.
Value typed_env_value(std::string_view text);

// The tree built from every variable whose name begins with "ZARNIC__"
// (compared without regard to case): ZARNIC__A__B_C=v sets key `a.b_c`.
// Variables whose name or value is not UTF-8, or whose key has an empty part,
// contribute nothing.
Value env_source(const EnvVars& vars);

}  // namespace zarnic::config
