#pragma once
// The text of one log line.

#include <chrono>
#include <string>
#include <string_view>

#include "log/level.hpp"

namespace zarnic::log {

// One whole line ending in "\n":
// "2026-01-02T03:04:05.123456Z  INFO zarnic: message". The time is RFC 3339
// UTC with microseconds (truncated). With `color`, the time and "target:" are
// dimmed and the level coloured with ANSI codes; removing those codes gives
// the plain line. Control characters in the message are escaped (\n, \r,
// \xNN; tab is kept) so an event can never span or forge lines.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool color);

}  // namespace zarnic::log
