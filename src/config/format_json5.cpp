// JSON5 reader: JSON plus comments, trailing commas, unquoted keys,
// single-quoted strings with the ECMAScript escapes, hexadecimal integers,
// leading or trailing decimal points, a leading '+', Infinity and NaN. The
// root must be an object; a later duplicate key replaces the earlier value.
// Integers that do not fit 64 bits become doubles.

#include <fmt/format.h>

#include <limits>

#include "config/detail_text_scanner.hpp"
#include "config/formats.hpp"

namespace zarnic::config {

namespace {

using detail::Parsed;
using detail::ParseError;

bool is_ascii_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_line_terminator(char32_t cp) {
  return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029;
}

// JSON5 white space: the ASCII blanks, NBSP, BOM, the line separators and
// the Unicode space separators.
bool is_white_space(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0xA0: case 0xFEFF: case 0x2028: case 0x2029: case 0x1680:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

class Json5Reader {
 public:
  Json5Reader(std::string_view text, const std::string& origin) : in_(text), origin_(origin) {}

  ParseResult parse() {
    auto root = parse_document();
    if (!root) return std::unexpected(in_.render(root.error()));
    return std::move(*root);
  }

 private:
  Value make(Value::Data data) const { return Value{std::move(data), origin_}; }

  ParseError too_deep() const { return in_.error(detail::too_deep_message()); }

  Parsed<Value> parse_document() {
    if (auto ok = skip_trivia(); !ok) return std::unexpected(ok.error());
    const std::size_t start = in_.offset();
    auto root = parse_value();
    if (!root) return root;
    if (root->as_table() == nullptr) {
      return std::unexpected(in_.error_at(start, "the document must be an object"));
    }
    if (auto ok = skip_trivia(); !ok) return std::unexpected(ok.error());
    if (!in_.at_end()) return std::unexpected(in_.error_found("expected end of document"));
    return root;
  }

  Parsed<void> skip_trivia() {
    for (;;) {
      if (in_.starts_with("//")) {
        while (!in_.at_end() && !is_line_terminator(in_.peek_code_point().value)) {
          in_.advance(in_.peek_code_point().length);
        }
      } else if (in_.starts_with("/*")) {
        const std::size_t start = in_.offset();
        in_.advance(2);
        while (!in_.at_end() && !in_.starts_with("*/")) in_.advance();
        if (in_.at_end()) return std::unexpected(in_.error_at(start, "unterminated block comment"));
        in_.advance(2);
      } else if (!in_.at_end() && is_white_space(in_.peek_code_point().value)) {
        in_.advance(in_.peek_code_point().length);
      } else {
        return {};
      }
    }
  }

  Parsed<Value> parse_value() {
    const char c = in_.peek();
    if (c == '{') return parse_object();
    if (c == '[') return parse_array();
    if (c == '"' || c == '\'') {
      auto text = parse_string();
      if (!text) return std::unexpected(text.error());
      return make(std::move(*text));
    }
    if (is_digit(c) || c == '+' || c == '-' || c == '.') return parse_number();
    for (auto [word, value] : {std::pair<std::string_view, Value::Data>{"null", Null{}},
                               {"true", true},
                               {"false", false},
                               {"Infinity", std::numeric_limits<double>::infinity()},
                               {"NaN", std::numeric_limits<double>::quiet_NaN()}}) {
      if (in_.starts_with(word) && !continues_identifier(word.size())) {
        in_.advance(word.size());
        return make(std::move(value));
      }
    }
    if (at_identifier_start()) {
      const std::size_t start = in_.offset();
      auto name = parse_identifier();
      if (!name) return std::unexpected(name.error());
      return std::unexpected(in_.error_at(start, fmt::format("unexpected name '{}'", *name)));
    }
    return std::unexpected(in_.error_found("expected a value"));
  }

  // True when the text `ahead` bytes on would still belong to an identifier,
  // so that `nullx` is not read as `null`.
  bool continues_identifier(std::size_t ahead) const {
    const char c = in_.peek(ahead);
    return is_ascii_ident_start(c) || is_digit(c) || c == '\\' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  bool at_identifier_start() const {
    if (in_.at_end()) return false;
    const char c = in_.peek();
    if (is_ascii_ident_start(c) || c == '\\') return true;
    const char32_t cp = in_.peek_code_point().value;
    // Beyond ASCII every letter may start a name; without Unicode tables any
    // non-blank character is let through.
    return cp >= 0x80 && !is_white_space(cp);
  }

  // An ECMAScript IdentifierName, with \uXXXX escapes decoded.
  Parsed<std::string> parse_identifier() {
    std::string out;
    while (!in_.at_end()) {
      const char c = in_.peek();
      if (c == '\\') {
        const std::size_t start = in_.offset();
        if (in_.peek(1) != 'u') return std::unexpected(in_.error_at(start, "expected '\\u' escape in name"));
        in_.advance(2);
        auto unit = parse_hex(4, start);
        if (!unit) return std::unexpected(unit.error());
        const auto cp = static_cast<char32_t>(*unit);
        const bool ascii_ok = cp < 0x80 && (is_ascii_ident_start(static_cast<char>(cp)) ||
                                            (!out.empty() && is_digit(static_cast<char>(cp))));
        if (!ascii_ok && (cp < 0x80 || !detail::is_scalar_value(cp) || is_white_space(cp))) {
          return std::unexpected(in_.error_at(start, "escape is not a name character"));
        }
        detail::append_utf8(out, cp);
      } else if (is_ascii_ident_start(c) || (is_digit(c) && !out.empty())) {
        out += c;
        in_.advance();
      } else if (static_cast<unsigned char>(c) >= 0x80 && !is_white_space(in_.peek_code_point().value)) {
        const std::size_t start = in_.offset();
        in_.advance(in_.peek_code_point().length);
        out += in_.since(start);
      } else {
        break;
      }
    }
    if (out.empty()) return std::unexpected(in_.error_found("expected a name"));
    return out;
  }

  Parsed<Value> parse_object() {
    detail::DepthGuard guard(depth_);
    if (guard.too_deep()) return std::unexpected(too_deep());
    in_.advance();
    Table table;
    if (auto ok = skip_trivia(); !ok) return std::unexpected(ok.error());
    auto read_member = [&]() -> Parsed<void> {
      auto key = parse_key();
      if (!key) return std::unexpected(key.error());
      if (auto ok = skip_trivia(); !ok) return ok;
      if (!in_.consume(':')) return std::unexpected(in_.error_found("expected ':' after key"));
      if (auto ok = skip_trivia(); !ok) return ok;
      auto value = parse_value();
      if (!value) return std::unexpected(value.error());
      table.set(std::move(*key), std::move(*value));
      return {};
    };
    auto read = detail::read_separated(in_, '}', "object member", [this] { return skip_trivia(); }, read_member);
    if (!read) return std::unexpected(read.error());
    return make(std::move(table));
  }

  Parsed<std::string> parse_key() {
    if (in_.peek() == '"' || in_.peek() == '\'') return parse_string();
    if (at_identifier_start()) return parse_identifier();
    return std::unexpected(in_.error_found("expected a key or '}'"));
  }

  Parsed<Value> parse_array() {
    detail::DepthGuard guard(depth_);
    if (guard.too_deep()) return std::unexpected(too_deep());
    in_.advance();
    Array items;
    if (auto ok = skip_trivia(); !ok) return std::unexpected(ok.error());
    auto read_element = [&]() -> Parsed<void> {
      auto value = parse_value();
      if (!value) return std::unexpected(value.error());
      items.push_back(std::move(*value));
      return {};
    };
    auto read = detail::read_separated(in_, ']', "array element", [this] { return skip_trivia(); }, read_element);
    if (!read) return std::unexpected(read.error());
    return make(std::move(items));
  }

  // `count` hex digits forming one number; errors point at `escape_start`.
  Parsed<unsigned> parse_hex(int count, std::size_t escape_start) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) {
      const int d = detail::hex_digit_value(in_.peek());
      if (d < 0) {
        return std::unexpected(
            in_.error_at(escape_start, fmt::format("escape needs {} hex digits", count)));
      }
      value = value * 16 + static_cast<unsigned>(d);
      in_.advance();
    }
    return value;
  }

  Parsed<std::string> parse_string() {
    const std::size_t start = in_.offset();
    const char quote = in_.peek();
    in_.advance();
    std::string out;
    for (;;) {
      if (in_.at_end()) return std::unexpected(in_.error_at(start, "unterminated string"));
      const char c = in_.peek();
      if (c == quote) {
        in_.advance();
        return out;
      }
      if (c == '\n' || c == '\r') return std::unexpected(in_.error("line break in string (escape it)"));
      if (c == '\\') {
        if (auto ok = parse_escape(out); !ok) return std::unexpected(ok.error());
      } else {
        out += c;
        in_.advance();
      }
    }
  }

  // One escape sequence starting at the backslash, appended to `out`.
  Parsed<void> parse_escape(std::string& out) {
    const std::size_t start = in_.offset();
    in_.advance();
    if (in_.at_end()) return std::unexpected(in_.error_at(start, "unterminated string"));
    const char c = in_.peek();
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '0':
        if (is_digit(in_.peek(1))) return std::unexpected(in_.error_at(start, "octal escapes are not allowed"));
        out += '\0';
        break;
      case 'x': {
        in_.advance();
        auto byte = parse_hex(2, start);
        if (!byte) return std::unexpected(byte.error());
        detail::append_utf8(out, static_cast<char32_t>(*byte));
        return {};
      }
      case 'u': {
        in_.advance();
        return parse_utf16_escape(start, out);
      }
      case '\r':
        // Line continuation: the escaped line break is dropped.
        in_.advance();
        in_.consume('\n');
        return {};
      default: {
        if (c >= '1' && c <= '9') return std::unexpected(in_.error_at(start, "octal escapes are not allowed"));
        // Any other character, including the line continuations LF, U+2028
        // and U+2029 (dropped), stands for itself.
        const detail::CodePoint cp = in_.peek_code_point();
        const std::size_t char_start = in_.offset();
        in_.advance(cp.length);
        if (!is_line_terminator(cp.value)) out += in_.since(char_start);
        return {};
      }
    }
    in_.advance();
    return {};
  }

  // \uXXXX, combining a surrogate pair written as two escapes.
  Parsed<void> parse_utf16_escape(std::size_t start, std::string& out) {
    auto unit = parse_hex(4, start);
    if (!unit) return std::unexpected(unit.error());
    char32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::unexpected(in_.error_at(start, "unpaired low surrogate in '\\u' escape"));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const std::size_t low_start = in_.offset();
      if (!in_.starts_with("\\u")) {
        return std::unexpected(in_.error_at(start, "unpaired high surrogate in '\\u' escape"));
      }
      in_.advance(2);
      auto low = parse_hex(4, low_start);
      if (!low) return std::unexpected(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) {
        return std::unexpected(in_.error_at(start, "unpaired high surrogate in '\\u' escape"));
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    detail::append_utf8(out, cp);
    return {};
  }

  Parsed<Value> parse_number() {
    const std::size_t start = in_.offset();
    const bool negative = in_.peek() == '-';
    if (in_.peek() == '+' || in_.peek() == '-') in_.advance();
    if (in_.starts_with("Infinity") && !continues_identifier(8)) {
      in_.advance(8);
      return make(negative ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity());
    }
    if (in_.starts_with("NaN") && !continues_identifier(3)) {
      in_.advance(3);
      return make(std::numeric_limits<double>::quiet_NaN());
    }
    if (in_.peek() == '0' && (in_.peek(1) == 'x' || in_.peek(1) == 'X')) {
      in_.advance(2);
      const std::size_t digits_start = in_.offset();
      while (detail::hex_digit_value(in_.peek()) >= 0) in_.advance();
      const std::string_view digits = in_.since(digits_start);
      if (digits.empty()) return std::unexpected(in_.error_found("expected hex digits after '0x'"));
      if (auto ok = check_number_end(start); !ok) return std::unexpected(ok.error());
      return make(detail::integer_from_digits(digits, 16, negative));
    }
    const std::size_t lexeme_start = in_.offset();
    bool is_float = false;
    if (in_.peek() == '0') {
      in_.advance();
      if (is_digit(in_.peek())) return std::unexpected(in_.error_at(start, "leading zeros are not allowed"));
    } else {
      while (is_digit(in_.peek())) in_.advance();
    }
    const bool has_integer_part = in_.offset() > lexeme_start;
    if (in_.peek() == '.') {
      in_.advance();
      is_float = true;
      const std::size_t fraction_start = in_.offset();
      while (is_digit(in_.peek())) in_.advance();
      if (!has_integer_part && in_.offset() == fraction_start) {
        return std::unexpected(in_.error_found("expected digits after '.'"));
      }
    } else if (!has_integer_part) {
      return std::unexpected(in_.error_found("expected a number"));
    }
    if (in_.peek() == 'e' || in_.peek() == 'E') {
      in_.advance();
      is_float = true;
      if (in_.peek() == '+' || in_.peek() == '-') in_.advance();
      if (!is_digit(in_.peek())) return std::unexpected(in_.error_found("expected exponent digits"));
      while (is_digit(in_.peek())) in_.advance();
    }
    if (auto ok = check_number_end(start); !ok) return std::unexpected(ok.error());
    const std::string_view lexeme = in_.since(lexeme_start);
    if (is_float) return make(detail::decimal_to_double(lexeme, negative));
    return make(detail::integer_from_digits(lexeme, 10, negative));
  }

  // A number must not run straight into a name or another digit.
  Parsed<void> check_number_end(std::size_t start) {
    if (!continues_identifier(0)) return {};
    return std::unexpected(in_.error_at(start, "invalid number"));
  }

  detail::TextScanner in_;
  const std::string& origin_;
  int depth_ = 0;
};

}  // namespace

ParseResult parse_json5(std::string_view text, const std::string& origin) {
  return Json5Reader(text, origin).parse();
}

}  // namespace zarnic::config
