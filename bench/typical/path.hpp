#pragma once
// The typical path of two fresh users, end to end: register both, relate
// them, log in, connect to the broker with the tokens, subscribe to the
// granted topics and the notification topic, send one message on a granted
// topic, then swap keys through the API while the notices arrive over MQTT.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zarnic::typical {

struct Target {
  std::uint16_t http_port = 0;
  std::uint16_t mqtt_port = 0;
  std::chrono::milliseconds timeout{10'000};
};

// The path's stages, timed separately to show where a path's time goes.
enum class Stage { register_users, log_in, relate, connect, subscribe, message, exchange, disconnect, count };

// The stage's name in reports.
std::string_view stage_name(Stage stage);

struct PathStats {
  std::array<std::chrono::nanoseconds, static_cast<std::size_t>(Stage::count)> stage_times{};
  std::uint64_t busy_refusals = 0;  // MQTT connects the broker refused while shedding load
};

// Runs one path for a fresh pair of users on `executor` (which runs this
// coroutine), adding each stage's duration to `stats`. A device the broker
// refuses as unavailable (it sheds load while the host's CPU is saturated)
// tries again every 100 ms, as a real one would, for up to 30 s; the wait
// counts in the connect stage. Fails at the first wrong answer, other
// refused MQTT step, or missing or wrong notice.
boost::asio::awaitable<std::expected<void, std::string>> run_path(boost::asio::any_io_executor executor,
                                                                  const Target& target, PathStats& stats);

}  // namespace zarnic::typical
