#include "log/format.hpp"

#include <iterator>

#include <fmt/format.h>

namespace zarnic::log {
namespace {

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string_view level_color(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
    case Level::off: break;
  }
  return "";
}

void append(fmt::memory_buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

void append_timestamp(fmt::memory_buffer& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(),
                 clock.minutes().count(), clock.seconds().count(),
                 clock.subseconds().count());
}

void append_message(fmt::memory_buffer& out, std::string_view message) {
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
    } else if (c == '\t') {
      out.push_back(c);
    } else if (c == '\n') {
      append(out, "\\n");
    } else if (c == '\r') {
      append(out, "\\r");
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
    }
  }
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool color) {
  fmt::memory_buffer out;
  if (color) append(out, dim);
  append_timestamp(out, time);
  if (color) append(out, reset);
  out.push_back(' ');
  if (color) append(out, level_color(level));
  append(out, level_label(level));
  if (color) append(out, reset);
  out.push_back(' ');
  if (color) append(out, dim);
  append(out, target);
  out.push_back(':');
  if (color) append(out, reset);
  out.push_back(' ');
  append_message(out, message);
  out.push_back('\n');
  return fmt::to_string(out);
}

}  // namespace zarnic::log
