#pragma once
// The process-wide logger: one line per event on standard output.
//
//   log::info("zarnic", "HTTP API listening on {}", address);
//
// The helpers check the filter before formatting, so a disabled event costs
// one comparison in the common case.

#include <atomic>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "log/filter.hpp"
#include "log/level.hpp"

namespace zarnic::log {

// Reads the filter from ZARNIC_LOG (ERROR only when unset or empty) and
// colour from NO_COLOR (colour unless it is set and non-empty), writes one
// warning line to standard error for each ignored directive, and installs a
// logger writing to standard output. Call once, before other threads log.
void init();

// Installs a logger writing to the file descriptor `fd` (not owned),
// replacing any earlier one. Call before other threads log.
void install(Filter filter, bool color, int fd);

namespace detail {
// The installed filter's max_level(), or off when none is installed.
inline std::atomic<Level> max_level{Level::off};
bool enabled_slow(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);
}  // namespace detail

// Whether an event at `level` from `target` would be written. Thread-safe;
// false before a logger is installed.
inline bool enabled(Level level, std::string_view target) {
  return level <= detail::max_level.load(std::memory_order_relaxed) &&
         detail::enabled_slow(level, target);
}

// Writes the event as one whole line if it is enabled. Thread-safe: lines
// from concurrent threads never interleave, and each is flushed to the file
// descriptor before this returns.
void write(Level level, std::string_view target, std::string_view message);

// Formats and writes the event, formatting only when it is enabled.
template <typename... Args>
void log_at(Level level, std::string_view target, fmt::format_string<Args...> format,
            Args&&... args) {
  if (enabled(level, target)) {
    detail::emit(level, target, fmt::format(format, std::forward<Args>(args)...));
  }
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::error, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::warn, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::info, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::debug, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::trace, target, format, std::forward<Args>(args)...);
}

}  // namespace zarnic::log
