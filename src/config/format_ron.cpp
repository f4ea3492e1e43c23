// RON (Rusty Object Notation) reader. The document is one value; structs and
// maps become tables, lists and tuples arrays, `None` and `()` null, `Some(x)`
// and one-field named tuples (newtypes, enum variants with data) their inner
// value, and bare identifiers (unit enum variants) their own text. Struct
// names are dropped. A later duplicate key replaces the earlier value.

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "config/detail_text_scanner.hpp"
#include "config/formats.hpp"

namespace zarnic::config {

namespace {

using detail::Parsed;
using detail::ParseError;

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

bool is_digit_of(char c, int radix) {
  const int d = detail::hex_digit_value(c);
  return d >= 0 && d < radix;
}

// Type suffixes that RON allows on number literals (`1u8`, `2.5f32`).
bool is_number_suffix(std::string_view s) {
  static constexpr std::array<std::string_view, 14> suffixes = {
      "i8", "i16", "i32", "i64", "i128", "isize", "u8",
      "u16", "u32", "u64", "u128", "usize", "f32", "f64"};
  for (std::string_view suffix : suffixes) {
    if (s == suffix) return true;
  }
  return false;
}

class RonReader {
 public:
  RonReader(std::string_view text, const std::string& origin) : in_(text), origin_(origin) {}

  ParseResult parse() {
    auto root = parse_document();
    if (!root) return std::unexpected(in_.render(root.error()));
    return std::move(*root);
  }

 private:
  Value make(Value::Data data) const { return Value{std::move(data), origin_}; }

  ParseError too_deep() const { return in_.error(detail::too_deep_message()); }

  Parsed<Value> parse_document() {
    if (in_.starts_with("\xEF\xBB\xBF")) in_.advance(3);
    if (auto ok = skip_trivia(); !ok) return std::unexpected(ok.error());
    while (in_.starts_with("#![")) {
      if (auto ok = skip_attribute(); !ok) return std::unexpected(ok.error());
      if (auto ok = skip_trivia(); !ok) return std::unexpected(ok.error());
    }
    const std::size_t start = in_.offset();
    auto root = parse_value(/*empty_parens_is_struct=*/true);
    if (!root) return root;
    if (root->as_table() == nullptr) {
      return std::unexpected(in_.error_at(start, "the document must be a struct or a map"));
    }
    if (auto ok = skip_trivia(); !ok) return std::unexpected(ok.error());
    if (!in_.at_end()) return std::unexpected(in_.error_found("expected end of document"));
    return root;
  }

  // `#![enable(...)]`: the reader's behaviour does not depend on extensions,
  // so the attribute is only checked for balanced brackets.
  Parsed<void> skip_attribute() {
    const std::size_t start = in_.offset();
    in_.advance(3);
    int open = 1;
    while (!in_.at_end()) {
      const char c = in_.peek();
      in_.advance();
      if (c == '[') ++open;
      if (c == ']' && --open == 0) return {};
    }
    return std::unexpected(in_.error_at(start, "unterminated attribute"));
  }

  Parsed<void> skip_trivia() {
    for (;;) {
      const char c = in_.peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        in_.advance();
      } else if (in_.starts_with("//")) {
        while (!in_.at_end() && in_.peek() != '\n') in_.advance();
      } else if (in_.starts_with("/*")) {
        if (auto ok = skip_block_comment(); !ok) return ok;
      } else if (is_unicode_space()) {
        in_.advance(in_.peek_code_point().length);
      } else {
        return {};
      }
    }
  }

  // Rust's whitespace beyond ASCII: NEL, the direction marks, and the line
  // and paragraph separators.
  bool is_unicode_space() const {
    const char32_t cp = in_.peek_code_point().value;
    return cp == 0x85 || cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029;
  }

  // Block comments nest, as in Rust.
  Parsed<void> skip_block_comment() {
    const std::size_t start = in_.offset();
    in_.advance(2);
    int open = 1;
    while (!in_.at_end()) {
      if (in_.starts_with("/*")) {
        ++open;
        in_.advance(2);
      } else if (in_.starts_with("*/")) {
        in_.advance(2);
        if (--open == 0) return {};
      } else {
        in_.advance();
      }
    }
    return std::unexpected(in_.error_at(start, "unterminated block comment"));
  }

  Parsed<Value> parse_value(bool empty_parens_is_struct = false) {
    const char c = in_.peek();
    if (c == '(') return parse_parens(std::nullopt, empty_parens_is_struct);
    if (c == '[') return parse_list();
    if (c == '{') return parse_map();
    if (c == '"' || is_raw_string_start()) {
      auto text = parse_string_literal();
      if (!text) return std::unexpected(text.error());
      return make(std::move(*text));
    }
    if (c == '\'') {
      auto text = parse_char();
      if (!text) return std::unexpected(text.error());
      return make(std::move(*text));
    }
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') return parse_number();
    if (is_ident_start(c)) return parse_identifier_value();
    return std::unexpected(in_.error_found("expected a value"));
  }

  bool is_raw_string_start() const {
    if (in_.peek() != 'r') return false;
    std::size_t i = 1;
    while (in_.peek(i) == '#') ++i;
    return in_.peek(i) == '"';
  }

  // An identifier, or a raw identifier `r#name` whose text is `name`.
  Parsed<std::string> parse_identifier() {
    if (in_.peek() == 'r' && in_.peek(1) == '#') {
      const std::size_t start = in_.offset();
      in_.advance(2);
      const std::size_t name_start = in_.offset();
      while (is_ident_char(in_.peek()) || in_.peek() == '.' || in_.peek() == '+' ||
             in_.peek() == '-') {
        in_.advance();
      }
      if (in_.offset() == name_start) {
        return std::unexpected(in_.error_at(start, "expected a name after 'r#'"));
      }
      return std::string(in_.since(name_start));
    }
    if (!is_ident_start(in_.peek())) return std::unexpected(in_.error_found("expected a name"));
    const std::size_t start = in_.offset();
    while (is_ident_char(in_.peek())) in_.advance();
    return std::string(in_.since(start));
  }

  Parsed<Value> parse_identifier_value() {
    const std::size_t start = in_.offset();
    const bool raw = in_.starts_with("r#");
    auto name = parse_identifier();
    if (!name) return std::unexpected(name.error());
    if (!raw) {
      if (*name == "true" || *name == "false") return make(*name == "true");
      if (*name == "None") return make(Null{});
      if (*name == "inf") return make(std::numeric_limits<double>::infinity());
      if (*name == "NaN") return make(std::numeric_limits<double>::quiet_NaN());
    }
    const std::size_t after_name = in_.offset();
    if (auto ok = skip_trivia(); !ok) return std::unexpected(ok.error());
    if (in_.peek() == '(') {
      if (!raw && *name == "Some") return parse_some();
      return parse_parens(std::move(*name), true);
    }
    if (!raw && *name == "Some") {
      return std::unexpected(in_.error_at(start, "expected '(' after 'Some'"));
    }
    // A unit enum variant: its name is the value. The trivia after it belongs
    // to the caller.
    in_.reset(after_name);
    return make(std::move(*name));
  }

  Parsed<Value> parse_some() {
    detail::DepthGuard guard(depth_);
    if (guard.too_deep()) return std::unexpected(too_deep());
    in_.advance();
    if (auto ok = skip_trivia(); !ok) return std::unexpected(ok.error());
    auto inner = parse_value();
    if (!inner) return inner;
    if (auto ok = skip_trivia(); !ok) return std::unexpected(ok.error());
    if (in_.consume(',')) {
      if (auto ok = skip_trivia(); !ok) return std::unexpected(ok.error());
    }
    if (!in_.consume(')')) return std::unexpected(in_.error_found("expected ')' to close 'Some('"));
    return inner;
  }

  // True when the cursor stands at `name:` (a struct field), without moving.
  bool at_field_name() {
    const std::size_t start = in_.offset();
    bool field = false;
    if (is_ident_start(in_.peek()) && parse_identifier() && skip_trivia()) {
      field = in_.peek() == ':';
    }
    in_.reset(start);
    return field;
  }

  // `( ... )` after an optional name: a struct when the first entry is
  // `field: value`, a tuple otherwise. Empty parentheses give an empty table
  // when named (or where a struct is expected) and the unit null otherwise.
  Parsed<Value> parse_parens(std::optional<std::string> name, bool empty_is_struct) {
    detail::DepthGuard guard(depth_);
    if (guard.too_deep()) return std::unexpected(too_deep());
    in_.advance();
    if (auto ok = skip_trivia(); !ok) return std::unexpected(ok.error());
    if (in_.consume(')')) {
      if (name || empty_is_struct) return make(Table{});
      return make(Null{});
    }
    if (at_field_name()) return parse_struct_fields();
    auto items = parse_sequence(')', "tuple element");
    if (!items) return items;
    auto& elements = std::get<Array>(items->data);
    if (name && elements.size() == 1) return std::move(elements.front());
    return items;
  }

  Parsed<Value> parse_struct_fields() {
    Table table;
    auto read_field = [&]() -> Parsed<void> {
      if (!in_.starts_with("r#") && !is_ident_start(in_.peek())) {
        return std::unexpected(in_.error_found("expected a field name"));
      }
      return read_entry(table, parse_identifier(), "expected ':' after field name");
    };
    auto read = detail::read_separated(in_, ')', "field", [this] { return skip_trivia(); }, read_field);
    if (!read) return std::unexpected(read.error());
    return make(std::move(table));
  }

  // The `: value` after a key already read (or its failure), stored in `table`.
  Parsed<void> read_entry(Table& table, Parsed<std::string> key, std::string_view missing_colon) {
    if (!key) return std::unexpected(key.error());
    if (auto ok = skip_trivia(); !ok) return ok;
    if (!in_.consume(':')) return std::unexpected(in_.error_found(missing_colon));
    if (auto ok = skip_trivia(); !ok) return ok;
    auto value = parse_value();
    if (!value) return std::unexpected(value.error());
    table.set(std::move(*key), std::move(*value));
    return {};
  }

  Parsed<Value> parse_list() {
    detail::DepthGuard guard(depth_);
    if (guard.too_deep()) return std::unexpected(too_deep());
    in_.advance();
    if (auto ok = skip_trivia(); !ok) return std::unexpected(ok.error());
    return parse_sequence(']', "list element");
  }

  // Elements separated by commas up to `close`, a trailing comma allowed; the
  // opening bracket and the trivia after it are already consumed.
  Parsed<Value> parse_sequence(char close, std::string_view element) {
    Array items;
    auto read_element = [&]() -> Parsed<void> {
      auto value = parse_value();
      if (!value) return std::unexpected(value.error());
      items.push_back(std::move(*value));
      return {};
    };
    auto read = detail::read_separated(in_, close, element, [this] { return skip_trivia(); }, read_element);
    if (!read) return std::unexpected(read.error());
    return make(std::move(items));
  }

  Parsed<Value> parse_map() {
    detail::DepthGuard guard(depth_);
    if (guard.too_deep()) return std::unexpected(too_deep());
    in_.advance();
    Table table;
    if (auto ok = skip_trivia(); !ok) return std::unexpected(ok.error());
    auto read_pair = [&] { return read_entry(table, parse_map_key(), "expected ':' after map key"); };
    auto read = detail::read_separated(in_, '}', "map entry", [this] { return skip_trivia(); }, read_pair);
    if (!read) return std::unexpected(read.error());
    return make(std::move(table));
  }

  Parsed<std::string> parse_map_key() {
    if (in_.peek() == '"' || is_raw_string_start()) return parse_string_literal();
    if (in_.peek() == '\'') return parse_char();
    if (in_.starts_with("r#") || is_ident_start(in_.peek())) return parse_identifier();
    return std::unexpected(in_.error_found("expected a map key (a string or a name)"));
  }

  Parsed<std::string> parse_string_literal() {
    if (in_.peek() == 'r') return parse_raw_string();
    const std::size_t start = in_.offset();
    in_.advance();
    std::string out;
    for (;;) {
      if (in_.at_end()) return std::unexpected(in_.error_at(start, "unterminated string"));
      const char c = in_.peek();
      if (c == '"') {
        in_.advance();
        return out;
      }
      if (c == '\\') {
        if (auto ok = parse_escape(out); !ok) return std::unexpected(ok.error());
      } else {
        out += c;
        in_.advance();
      }
    }
  }

  // r"..." or r#"..."#: no escapes; the closing quote must be followed by as
  // many '#' as the opening one was preceded by.
  Parsed<std::string> parse_raw_string() {
    const std::size_t start = in_.offset();
    in_.advance();
    std::size_t hashes = 0;
    while (in_.consume('#')) ++hashes;
    in_.advance();
    const std::size_t content = in_.offset();
    while (!in_.at_end()) {
      if (in_.peek() == '"') {
        std::size_t closing = 0;
        while (closing < hashes && in_.peek(1 + closing) == '#') ++closing;
        if (closing == hashes) {
          std::string out(in_.since(content));
          in_.advance(1 + hashes);
          return out;
        }
      }
      in_.advance();
    }
    return std::unexpected(in_.error_at(start, "unterminated raw string"));
  }

  // A character literal: exactly one character or escape, kept as text.
  Parsed<std::string> parse_char() {
    const std::size_t start = in_.offset();
    in_.advance();
    std::string out;
    if (in_.peek() == '\\') {
      if (auto ok = parse_escape(out); !ok) return std::unexpected(ok.error());
    } else if (in_.at_end() || in_.peek() == '\'' || in_.peek() == '\n') {
      return std::unexpected(in_.error_at(start, "expected one character in character literal"));
    } else {
      const std::size_t char_start = in_.offset();
      in_.advance(in_.peek_code_point().length);
      out = in_.since(char_start);
    }
    if (in_.at_end()) return std::unexpected(in_.error_at(start, "unterminated character literal"));
    if (!in_.consume('\'')) {
      return std::unexpected(in_.error_at(start, "character literal must hold exactly one character"));
    }
    return out;
  }

  // One escape sequence starting at the backslash, appended to `out`.
  Parsed<void> parse_escape(std::string& out) {
    const std::size_t start = in_.offset();
    in_.advance();
    if (in_.at_end()) return std::unexpected(in_.error_at(start, "unterminated string"));
    const char c = in_.peek();
    in_.advance();
    switch (c) {
      case '\\': out += '\\'; return {};
      case '"': out += '"'; return {};
      case '\'': out += '\''; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case '0': out += '\0'; return {};
      case 'x': {
        const int high = detail::hex_digit_value(in_.peek());
        const int low = detail::hex_digit_value(in_.peek(1));
        if (high < 0 || low < 0 || high > 7) {
          return std::unexpected(in_.error_at(start, "'\\x' escape needs two hex digits up to 7F"));
        }
        in_.advance(2);
        out += static_cast<char>(high * 16 + low);
        return {};
      }
      case 'u': return parse_unicode_escape(start, out);
      case '\n':
      case '\r':
        // A line continuation: the line break and the next line's leading
        // whitespace are left out.
        while (in_.peek() == ' ' || in_.peek() == '\t' || in_.peek() == '\n' || in_.peek() == '\r') {
          in_.advance();
        }
        return {};
      default:
        in_.reset(start + 1);
        return std::unexpected(in_.error_found("unknown escape"));
    }
  }

  Parsed<void> parse_unicode_escape(std::size_t start, std::string& out) {
    if (!in_.consume('{')) return std::unexpected(in_.error_at(start, "expected '{' after '\\u'"));
    char32_t cp = 0;
    int digits = 0;
    while (in_.peek() != '}') {
      const char c = in_.peek();
      if (c == '_' && digits > 0) {
        in_.advance();
        continue;
      }
      const int d = detail::hex_digit_value(c);
      if (d < 0 || digits == 6) {
        return std::unexpected(in_.error_at(start, "'\\u{...}' escape needs 1 to 6 hex digits"));
      }
      cp = cp * 16 + static_cast<char32_t>(d);
      ++digits;
      in_.advance();
    }
    in_.advance();
    if (digits == 0) return std::unexpected(in_.error_at(start, "'\\u{...}' escape needs 1 to 6 hex digits"));
    if (!detail::is_scalar_value(cp)) {
      return std::unexpected(in_.error_at(start, "'\\u{...}' escape is not a Unicode scalar value"));
    }
    detail::append_utf8(out, cp);
    return {};
  }

  // Digits of `radix` with '_' separators, the first one a digit; returns
  // them without the separators.
  Parsed<std::string> parse_digits(int radix, std::string_view what) {
    std::string digits;
    if (!is_digit_of(in_.peek(), radix)) return std::unexpected(in_.error_found(fmt::format("expected {}", what)));
    while (is_digit_of(in_.peek(), radix) || in_.peek() == '_') {
      if (in_.peek() != '_') digits += in_.peek();
      in_.advance();
    }
    return digits;
  }

  Parsed<Value> parse_number() {
    const std::size_t start = in_.offset();
    const bool negative = in_.peek() == '-';
    if (in_.peek() == '+' || in_.peek() == '-') in_.advance();
    if (in_.starts_with("inf") && !is_ident_char(in_.peek(3))) {
      in_.advance(3);
      return make(negative ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity());
    }
    if (in_.starts_with("NaN") && !is_ident_char(in_.peek(3))) {
      in_.advance(3);
      return make(std::numeric_limits<double>::quiet_NaN());
    }
    int radix = 10;
    if (in_.peek() == '0' && (in_.peek(1) == 'x' || in_.peek(1) == 'b' || in_.peek(1) == 'o')) {
      radix = in_.peek(1) == 'x' ? 16 : in_.peek(1) == 'b' ? 2 : 8;
      in_.advance(2);
      auto digits = parse_digits(radix, "digits after the radix prefix");
      if (!digits) return std::unexpected(digits.error());
      if (auto ok = check_number_end(start); !ok) return std::unexpected(ok.error());
      return make(detail::integer_from_digits(*digits, radix, negative));
    }
    std::string lexeme;
    bool is_float = false;
    if (in_.peek() != '.') {
      auto digits = parse_digits(10, "a number");
      if (!digits) return std::unexpected(digits.error());
      lexeme = std::move(*digits);
    }
    if (in_.peek() == '.') {
      in_.advance();
      is_float = true;
      lexeme += '.';
      if (lexeme.size() == 1 || (in_.peek() >= '0' && in_.peek() <= '9')) {
        auto digits = parse_digits(10, "digits after '.'");
        if (!digits) return std::unexpected(digits.error());
        lexeme += *digits;
      }
    }
    if (in_.peek() == 'e' || in_.peek() == 'E') {
      in_.advance();
      is_float = true;
      lexeme += 'e';
      if (in_.peek() == '+' || in_.peek() == '-') {
        lexeme += in_.peek();
        in_.advance();
      }
      auto digits = parse_digits(10, "exponent digits");
      if (!digits) return std::unexpected(digits.error());
      lexeme += *digits;
    }
    if (lexeme.empty()) return std::unexpected(in_.error_at(start, "expected a number"));
    if (auto ok = check_number_end(start); !ok) return std::unexpected(ok.error());
    if (is_float) return make(detail::decimal_to_double(lexeme, negative));
    return make(detail::integer_from_digits(lexeme, 10, negative));
  }

  // A number must not run into a name, apart from an optional type suffix.
  Parsed<void> check_number_end(std::size_t start) {
    if (!is_ident_char(in_.peek())) return {};
    const std::size_t suffix_start = in_.offset();
    while (is_ident_char(in_.peek())) in_.advance();
    if (is_number_suffix(in_.since(suffix_start))) return {};
    return std::unexpected(in_.error_at(start, "invalid number"));
  }

  detail::TextScanner in_;
  const std::string& origin_;
  int depth_ = 0;
};

}  // namespace

ParseResult parse_ron(std::string_view text, const std::string& origin) {
  return RonReader(text, origin).parse();
}

}  // namespace zarnic::config
