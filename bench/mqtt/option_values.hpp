#pragma once
// Parsing the values of the load tools' command-line options (mqtt_load and
// mqtt_ws_load); each error names the option.

#include <charconv>
#include <cmath>
#include <expected>
#include <span>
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

// Hands every "--name value" or "--name=value" of `args` to `apply(name,
// value)`, which returns std::expected<void, std::string>; stops at the
// first error.
template <typename Apply>
std::expected<void, std::string> each_option(std::span<const std::string_view> args, Apply apply) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) return std::unexpected("unexpected argument '" + std::string(arg) + "'");
    arg.remove_prefix(2);
    std::string_view value;
    if (const auto equals = arg.find('='); equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::unexpected("--" + std::string(arg) + " needs a value");
    }
    if (auto applied = apply(arg, value); !applied) return applied;
  }
  return {};
}

}  // namespace zarnic::bench_options
