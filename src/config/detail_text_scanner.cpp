#include "config/detail_text_scanner.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace zarnic::config::detail {

namespace {

CodePoint decode_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {};
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return {c, 1};
  std::size_t extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return {c, 1};
  }
  if (text.size() - pos <= extra) return {c, 1};
  for (std::size_t i = 1; i <= extra; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return {c, 1};
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < min || !is_scalar_value(cp)) return {c, 1};
  return {cp, extra + 1};
}

// Power of ten of the leading digit of a decimal lexeme, saturated; used only
// to decide between infinity and zero once a conversion is out of range.
long long decimal_magnitude(std::string_view lexeme) {
  const std::size_t e = lexeme.find_first_of("eE");
  const std::string_view mantissa = lexeme.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = lexeme.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    for (char d : digits) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (d - '0');
    }
    if (negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  const std::size_t int_len = point == std::string_view::npos ? mantissa.size() : point;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] < '1' || mantissa[i] > '9') continue;
    const long long position = i < int_len ? static_cast<long long>(int_len - i - 1)
                                           : -static_cast<long long>(i - int_len);
    return position + exponent;
  }
  return std::numeric_limits<long long>::min();
}

}  // namespace

CodePoint TextScanner::peek_code_point() const { return decode_at(text_, pos_); }

ParseError TextScanner::error_found(std::string_view what) const {
  if (at_end()) return error(fmt::format("{}, found end of input", what));
  const CodePoint cp = peek_code_point();
  if (cp.value == '\n' || cp.value == '\r') return error(fmt::format("{}, found a line break", what));
  if (cp.value >= 0x20 && cp.value < 0x7F) {
    return error(fmt::format("{}, found '{}'", what, static_cast<char>(cp.value)));
  }
  if (cp.length > 1) {
    std::string text;
    append_utf8(text, cp.value);
    return error(fmt::format("{}, found '{}' (U+{:04X})", what, text,
                             static_cast<std::uint32_t>(cp.value)));
  }
  return error(fmt::format("{}, found byte 0x{:02X}", what, static_cast<unsigned>(cp.value)));
}

std::string too_deep_message() { return fmt::format("nesting deeper than {} levels", max_nesting_depth); }

std::string TextScanner::render(const ParseError& error) const {
  const std::size_t end = error.offset < text_.size() ? error.offset : text_.size();
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", error.message, line, column);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_scalar_value(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Value::Data integer_from_digits(std::string_view digits, int radix, bool negative) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(hex_digit_value(c));
    if (magnitude > (max - d) / static_cast<std::uint64_t>(radix)) {
      overflow = true;
      break;
    }
    magnitude = magnitude * static_cast<std::uint64_t>(radix) + d;
  }
  constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!overflow && !negative && magnitude <= int_max) return static_cast<std::int64_t>(magnitude);
  if (!overflow && negative && magnitude <= int_max + 1) {
    // Negating in unsigned arithmetic reaches INT64_MIN without overflow.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (radix == 10) return decimal_to_double(digits, negative);
  double value = 0;
  for (char c : digits) value = value * radix + hex_digit_value(c);
  return negative ? -value : value;
}

double decimal_to_double(std::string_view lexeme, bool negative) {
  double value = 0;
  const auto [end, ec] =
      std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    value = decimal_magnitude(lexeme) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

}  // namespace zarnic::config::detail
