#pragma once
// How the engine tells the application what went wrong that no client
// reports: refused connections, a listener out of descriptors. The engine
// formats a line and hands it to the sink the application installed; without
// one the line goes nowhere. Events that a client can cause at will are
// rate-limited before they reach the sink.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace mqtt {

enum class LogLevel : std::uint8_t { error, warn, info, debug };

// Receives one event: its level and its text, without a line end. Called
// from any of the engine's threads at once: it must be thread-safe.
using LogSink = std::function<void(LogLevel level, std::string_view message)>;

// What an escaped exception says, for a log line.
inline std::string describe_exception(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

}  // namespace mqtt
