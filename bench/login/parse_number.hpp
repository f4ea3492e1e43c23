#pragma once
// Whole-text number parsing for the load tools' command lines.

#include <charconv>
#include <string_view>
#include <system_error>

namespace zarnic::bench {

// Reads all of `text` as a number into `out`; false when any of it is not.
template <class Number>
bool parse_number(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace zarnic::bench
