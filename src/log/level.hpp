#pragma once
// Severity levels of log events and of filter directives.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarnic::log {

// Ordered from least to most verbose. `off` is only a filter setting: an
// event is never raised at it.
enum class Level : std::uint8_t { off = 0, error, warn, info, debug, trace };

// The level named by `name` (error, warn, info, debug, trace, off; any
// letter case), or nullopt for any other text.
std::optional<Level> parse_level(std::string_view name);

// The level as printed in a log line: right-aligned to five characters
// ("ERROR", " WARN", " INFO", "DEBUG", "TRACE"; "  OFF" for off).
std::string_view level_label(Level level);

}  // namespace zarnic::log
