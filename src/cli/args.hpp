#pragma once
// The command line: an optional configuration path, `--env <FILE>` and help.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zarnic::cli {

struct Args {
  std::string config_path;
  std::optional<std::string> env_file;
};

// Asked for the usage text with -h or --help.
struct ShowUsage {};

// The usage text, nineteen lines, each ending in a line feed.
extern const std::string_view usage_text;

// Scans the arguments after the program name. When no positional argument
// names the configuration, `zarnic_config` (the ZARNIC_CONFIG value, when set
// and valid UTF-8) does, else "zarnic.toml". Never fails.
std::variant<Args, ShowUsage> scan_args(std::span<const std::string> args, std::optional<std::string> zarnic_config);

// Reads the process arguments and ZARNIC_CONFIG; on -h/--help writes the
// usage text to standard output and exits with status 0.
Args parse_args(int argc, const char* const* argv);

}  // namespace zarnic::cli
