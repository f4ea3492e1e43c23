#include "log/filter.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace zarnic::log {
namespace {

struct Directive {
  std::optional<std::string_view> target;  // nullopt for a bare level
  Level level;
};

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_';
}

// A target is one or more non-empty names joined by "::".
bool is_valid_target(std::string_view target) {
  while (true) {
    const auto end = target.find("::");
    const auto name = target.substr(0, end);
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char)) return false;
    if (end == std::string_view::npos) return true;
    target.remove_prefix(end + 2);
  }
}

// Parses one trimmed, non-empty directive, or returns why it is invalid.
std::expected<Directive, std::string> parse_directive(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    if (auto level = parse_level(text)) return Directive{std::nullopt, *level};
    return std::unexpected(fmt::format(
        "\"{}\" is not a level name (error, warn, info, debug, trace, off) "
        "and has no \"=level\"",
        text));
  }
  const auto target = trim(text.substr(0, equals));
  const auto level_text = trim(text.substr(equals + 1));
  if (target.empty()) return std::unexpected(std::string("empty target before \"=\""));
  if (!is_valid_target(target)) {
    return std::unexpected(fmt::format(
        "invalid target \"{}\" (expected names of letters, digits and _ joined by \"::\")",
        target));
  }
  if (level_text.empty()) return std::unexpected(std::string("missing level after \"=\""));
  const auto level = parse_level(level_text);
  if (!level) return std::unexpected(fmt::format("invalid level name \"{}\"", level_text));
  return Directive{target, *level};
}

}  // namespace

Filter::Parsed Filter::parse(std::string_view text) {
  Parsed parsed;
  Filter& filter = parsed.filter;
  while (true) {
    const auto comma = text.find(',');
    const auto item = trim(text.substr(0, comma));
    if (!item.empty()) {
      if (auto directive = parse_directive(item)) {
        if (!directive->target) {
          filter.default_level_ = directive->level;
        } else {
          auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                   [&](const auto& d) { return d.target == *directive->target; });
          if (same != filter.directives_.end()) {
            same->level = directive->level;
          } else {
            filter.directives_.push_back({std::string(*directive->target), directive->level});
          }
        }
      } else {
        parsed.warnings.push_back(fmt::format("ignoring `{}`: {}", item, directive.error()));
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }

  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
  filter.max_level_ = filter.default_level_;
  for (const auto& d : filter.directives_) filter.max_level_ = std::max(filter.max_level_, d.level);
  return parsed;
}

bool Filter::enabled_slow(Level level, std::string_view target) const {
  if (level == Level::off) return false;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target) &&
        (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::"))) {
      return level <= d.level;
    }
  }
  return level <= default_level_;
}

}  // namespace zarnic::log
