#include "service.hpp"

#include "cli/args.hpp"
#include "cli/env_file.hpp"
#include "config/config.hpp"
#include "log/log.hpp"

namespace zarnic {

std::expected<void, StartupError> run(Runtime& /*runtime*/, int argc, const char* const* argv) {
  const cli::Args args = cli::parse_args(argc, argv);

  if (args.env_file) {
    if (auto loaded = cli::load_env_file(*args.env_file); !loaded) {
      return std::unexpected(StartupError{loaded.error(), {}});
    }
  }

  log::init();

  auto config = config::Config::load(args.config_path);
  if (!config) return std::unexpected(config.error());

  return {};
}

}  // namespace zarnic
