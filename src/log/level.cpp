#include "log/level.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace zarnic::log {
namespace {

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Level>, 6> names{{
      {"off", Level::off},
      {"error", Level::error},
      {"warn", Level::warn},
      {"info", Level::info},
      {"debug", Level::debug},
      {"trace", Level::trace},
  }};
  for (const auto& [text, level] : names) {
    if (equals_ignoring_case(name, text)) return level;
  }
  return std::nullopt;
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::off: return "  OFF";
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "?????";
}

}  // namespace zarnic::log
