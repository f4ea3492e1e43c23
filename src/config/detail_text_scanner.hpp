#pragma once
// Pieces shared by the hand-written RON and JSON5 readers: a cursor over the
// text that reports positions as line and column, UTF-8 helpers, and the
// conversion of number lexemes into tree values.

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "config/value.hpp"

namespace zarnic::config::detail {

// Containers nested deeper than this are rejected, so no input can exhaust
// the stack of the recursive readers.
inline constexpr int max_nesting_depth = 128;

// Tracks nesting for one container while it is being read; a reader refuses
// to go deeper than max_nesting_depth.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool too_deep() const { return depth_ > max_nesting_depth; }

 private:
  int& depth_;
};

// "nesting deeper than 128 levels"
std::string too_deep_message();

// A failure at a byte offset of the text; `TextScanner::render` turns it into
// "message at line L column C".
struct ParseError {
  std::string message;
  std::size_t offset = 0;
};

template <class T>
using Parsed = std::expected<T, ParseError>;

// One decoded character: its code point and how many bytes it takes. A byte
// that does not start well-formed UTF-8 decodes as itself with length 1.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// Read-only cursor over a document. Never reads past the end: peeking there
// gives '\0'.
class TextScanner {
 public:
  explicit TextScanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t offset() const { return pos_; }
  void reset(std::size_t offset) { pos_ = offset; }
  // The byte `ahead` positions after the cursor, or '\0' past the end.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool starts_with(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  // Moves the cursor forward, stopping at the end.
  void advance(std::size_t n = 1) { pos_ = pos_ + n < text_.size() ? pos_ + n : text_.size(); }
  // Advances past `c` when it is next; says whether it was.
  bool consume(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  // The text between `from` and the cursor.
  std::string_view since(std::size_t from) const { return text_.substr(from, pos_ - from); }
  // The character at the cursor (length 0 at the end).
  CodePoint peek_code_point() const;

  // An error at the cursor, or at `offset`.
  ParseError error(std::string message) const { return {std::move(message), pos_}; }
  ParseError error_at(std::size_t offset, std::string message) const {
    return {std::move(message), offset};
  }
  // `what` followed by a description of the character at the cursor:
  // "expected ':' after key, found '='" or "..., found end of input".
  ParseError error_found(std::string_view what) const;

  // "message at line L column C": lines count from 1 at each line feed,
  // columns count characters from 1.
  std::string render(const ParseError& error) const;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads the rest of a bracketed list whose opening bracket, and the trivia
// after it, are consumed: items separated by ',' up to `close`, a trailing ','
// allowed. `read_item` reads one item and `skip_trivia` blanks and comments; a
// missing separator is reported as "expected ',' or '<close>' after <item>".
template <class SkipTrivia, class ReadItem>
Parsed<void> read_separated(TextScanner& in, char close, std::string_view item,
                            SkipTrivia&& skip_trivia, ReadItem&& read_item) {
  while (!in.consume(close)) {
    if (auto ok = read_item(); !ok) return ok;
    if (auto ok = skip_trivia(); !ok) return ok;
    if (in.consume(close)) break;
    if (!in.consume(',')) {
      return std::unexpected(in.error_found(fmt::format("expected ',' or '{}' after {}", close, item)));
    }
    if (auto ok = skip_trivia(); !ok) return ok;
  }
  return {};
}

// Appends the UTF-8 form of `cp` (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

// True for code points that may appear in text: at most U+10FFFF and not a
// surrogate.
bool is_scalar_value(char32_t cp);

// The value of a hexadecimal digit, or -1.
int hex_digit_value(char c);

// An integer written as `digits` (only digits of `radix`, no sign or
// separator) as a 64-bit integer when it fits, otherwise as the nearest double.
Value::Data integer_from_digits(std::string_view digits, int radix, bool negative);

// A decimal float lexeme (digits, optional '.', optional exponent; no sign or
// separator) as a double. A magnitude beyond the double range gives infinity,
// one below it gives zero, as the languages these formats come from do.
double decimal_to_double(std::string_view lexeme, bool negative);

}  // namespace zarnic::config::detail
