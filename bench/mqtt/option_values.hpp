#pragma once
// Parsing the values of the load tools' command-line options (mqtt_load and
// mqtt_ws_load); each error names the option.

#include <charconv>
#include <cmath>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace zarnic::bench_options {

// `text` as an integer from `low` to `high`.
template <typename T>
std::expected<T, std::string> integer(std::string_view name, std::string_view text, T low, T high) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return std::unexpected("--" + std::string(name) + ": expected an integer from " + std::to_string(low) + " to " +
                           std::to_string(high) + ", got '" + std::string(text) + "'");
  }
  return value;
}

// `text` as a finite number above zero.
inline std::expected<double, std::string> positive(std::string_view name, std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
    return std::unexpected("--" + std::string(name) + ": expected a positive number, got '" + std::string(text) + "'");
  }
  return value;
}

}  // namespace zarnic::bench_options
