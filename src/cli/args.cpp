#include "cli/args.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/utf8.hpp"

namespace zarnic::cli {

const std::string_view usage_text =
    "Usage: zarnic [OPTIONS] [CONFIG]\n"
    "\n"
    "Arguments:\n"
    "  [CONFIG]   Path to the TOML config file  [default: zarnic.toml]\n"
    "             Also set via ZARNIC_CONFIG env var; CLI arg takes precedence.\n"
    "\n"
    "Options:\n"
    "  --env <FILE>   Load environment variables from FILE before startup\n"
    "  -h, --help     Print this message and exit\n"
    "\n"
    "Config env vars (override values in the TOML file):\n"
    "  ZARNIC__DATABASE__PATH\n"
    "  ZARNIC__HTTP__BIND\n"
    "  ZARNIC__MQTT__BIND\n"
    "  ZARNIC__REGISTRATION__MODE\n"
    "  ZARNIC__ADMIN__API_KEY\n"
    "  ZARNIC__NOTIFICATIONS__NOTIFY_SECRET\n"
    "  ZARNIC__JWT__SIGNING_KEY\n"
    "  ZARNIC__JWT__TTL_SECONDS\n";

std::variant<Args, ShowUsage> scan_args(std::span<const std::string> args, std::optional<std::string> zarnic_config) {
  constexpr std::string_view env_prefix = "--env=";
  std::optional<std::string> config_path;
  std::optional<std::string> env_file;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return ShowUsage{};
    if (arg == "--env") {
      // The next argument is the value whatever it looks like, even "--help".
      env_file = i + 1 < args.size() ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (arg.starts_with(env_prefix)) {
      env_file = arg.substr(env_prefix.size());
    } else if (!config_path) {
      config_path = arg;
    }
  }

  if (!config_path) config_path = zarnic_config.value_or("zarnic.toml");
  return Args{std::move(*config_path), std::move(env_file)};
}

Args parse_args(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  std::optional<std::string> zarnic_config;
  if (const char* value = std::getenv("ZARNIC_CONFIG"); value != nullptr && util::is_valid_utf8(value)) {
    zarnic_config = value;
  }

  auto scanned = scan_args(args, std::move(zarnic_config));
  if (std::holds_alternative<ShowUsage>(scanned)) {
    std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  return std::get<Args>(std::move(scanned));
}

}  // namespace zarnic::cli
