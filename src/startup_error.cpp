#include "startup_error.hpp"

#include <fmt/format.h>

namespace zarnic {

std::string format_report(const StartupError& error) {
  std::string out = "Error: " + error.message;
  if (!error.causes.empty()) {
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < error.causes.size(); ++i) {
      out += error.causes.size() == 1 ? fmt::format("\n    {}", error.causes[i])
                                      : fmt::format("\n    {}: {}", i, error.causes[i]);
    }
  }
  out += '\n';
  return out;
}

}  // namespace zarnic
