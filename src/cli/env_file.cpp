#include "cli/env_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace zarnic::cli {
namespace {

using Syntax = std::unexpected<std::string>;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Characters of a $NAME reference: a '.' ends it, as in the shell.
bool is_reference_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_name_char(char c) { return is_reference_char(c) || c == '.'; }

struct Entry {
  std::string name;
  std::string value;
};

// A cursor over the text that parses one entry at a time. Errors are the bare
// description; run() adds the line number.
class Parser {
 public:
  Parser(std::string_view text, const EnvLookup& lookup) : text_(text), lookup_(lookup) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // UTF-8 byte-order mark
  }

  bool done() const { return at_end(); }
  std::size_t entry_line() const { return entry_line_; }

  // The next entry, nullopt for a blank or comment line. Resolves references
  // now, so everything applied before this call is visible.
  std::expected<std::optional<Entry>, std::string> next() {
    entry_line_ = line_;
    skip_blanks();
    if (at_line_end()) {
      consume_line_end();
      return std::nullopt;
    }
    if (peek() == '#') {
      skip_rest_of_line();
      return std::nullopt;
    }
    skip_export_prefix();

    Entry entry;
    auto name = read_name();
    if (!name) return Syntax(std::move(name.error()));
    entry.name = std::move(*name);
    skip_blanks();
    if (at_end() || peek() != '=') return Syntax("expected '=' after variable name");
    ++pos_;

    const bool spaced = skip_blanks();
    std::expected<void, std::string> value;
    if (!at_end() && peek() == '\'') {
      value = single_quoted(entry.value);
      if (value) value = after_closing_quote();
    } else if (!at_end() && peek() == '"') {
      value = double_quoted(entry.value);
      if (value) value = after_closing_quote();
    } else {
      value = unquoted(entry.value, spaced);
    }
    if (!value) return Syntax(std::move(value.error()));
    if (entry.value.find('\0') != std::string::npos) return Syntax("value contains a NUL character");
    consume_line_end();
    return entry;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool at_line_end() const {
    return at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n');
  }
  void consume_line_end() {
    if (at_end()) return;
    if (peek() == '\r') ++pos_;
    ++pos_;
    ++line_;
  }
  void skip_rest_of_line() {
    while (!at_line_end()) ++pos_;
    consume_line_end();
  }
  // Returns whether any blank was skipped.
  bool skip_blanks() {
    const auto start = pos_;
    while (!at_end() && is_blank(peek())) ++pos_;
    return pos_ != start;
  }

  // "export" is a prefix only when blanks and another name follow it, so a
  // variable may still be called "export".
  void skip_export_prefix() {
    constexpr std::string_view keyword = "export";
    if (!text_.substr(pos_).starts_with(keyword)) return;
    auto after = pos_ + keyword.size();
    if (after >= text_.size() || !is_blank(text_[after])) return;
    while (after < text_.size() && is_blank(text_[after])) ++after;
    if (after < text_.size() && is_name_start(text_[after])) pos_ = after;
  }

  std::expected<std::string, std::string> read_name() {
    const auto start = pos_;
    if (at_end() || !is_name_start(peek())) return Syntax("invalid variable name");
    while (!at_end() && is_name_char(peek())) ++pos_;
    if (!at_line_end() && !is_blank(peek()) && peek() != '=') return Syntax("invalid variable name");
    return std::string(text_.substr(start, pos_ - start));
  }

  // Appends one character of a quoted value; a line end becomes '\n'.
  void take_quoted_char(std::string& out) {
    if (at_line_end()) {
      consume_line_end();
      out.push_back('\n');
    } else {
      out.push_back(text_[pos_++]);
    }
  }

  std::expected<void, std::string> single_quoted(std::string& out) {
    ++pos_;
    while (!at_end()) {
      if (peek() == '\'') {
        ++pos_;
        return {};
      }
      take_quoted_char(out);
    }
    return Syntax("unterminated single-quoted value");
  }

  std::expected<void, std::string> double_quoted(std::string& out) {
    ++pos_;
    while (!at_end()) {
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) break;
        switch (peek(1)) {
          case '\\': out.push_back('\\'); break;
          case '"': out.push_back('"'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case '$': out.push_back('$'); break;
          default: return Syntax("unknown escape sequence in double-quoted value");
        }
        pos_ += 2;
      } else if (c == '$') {
        ++pos_;
        if (auto expanded = expand(out); !expanded) return expanded;
      } else {
        take_quoted_char(out);
      }
    }
    return Syntax("unterminated double-quoted value");
  }

  std::expected<void, std::string> after_closing_quote() {
    skip_blanks();
    if (at_line_end()) return {};
    if (peek() == '#') {
      while (!at_line_end()) ++pos_;
      return {};
    }
    return Syntax("unexpected characters after closing quote");
  }

  // `after_blank`: the value was preceded by blanks, so a leading '#' is a
  // comment. Trailing blanks are trimmed; escaped and expanded text is kept.
  std::expected<void, std::string> unquoted(std::string& out, bool after_blank) {
    std::size_t keep = 0;
    while (!at_line_end()) {
      const char c = peek();
      if (c == '#' && after_blank) {
        while (!at_line_end()) ++pos_;
        break;
      }
      ++pos_;
      if (c == '\\') {
        if (at_line_end()) return Syntax("backslash at end of line");
        out.push_back(text_[pos_++]);
      } else if (c == '$') {
        if (auto expanded = expand(out); !expanded) return expanded;
      } else {
        out.push_back(c);
        if (is_blank(c)) {
          after_blank = true;
          continue;
        }
      }
      after_blank = false;
      keep = out.size();
    }
    out.resize(keep);
    return {};
  }

  // Called just past a '$': appends the referenced value, or the '$' itself
  // when no reference follows.
  std::expected<void, std::string> expand(std::string& out) {
    if (!at_end() && peek() == '{') {
      const auto start = ++pos_;
      while (!at_end() && is_name_char(peek())) ++pos_;
      const auto name = text_.substr(start, pos_ - start);
      if (!at_end() && peek() == '}' && !name.empty() && is_name_start(name.front())) {
        ++pos_;
        append_variable(out, name);
        return {};
      }
      const auto line_end = text_.find('\n', pos_);
      if (text_.substr(pos_, line_end - pos_).find('}') != std::string_view::npos) {
        return Syntax("invalid variable name in '${...}' reference");
      }
      return Syntax("missing '}' after '${'");
    }
    if (at_end() || !is_name_start(peek())) {
      out.push_back('$');
      return {};
    }
    const auto start = pos_;
    while (!at_end() && is_reference_char(peek())) ++pos_;
    append_variable(out, text_.substr(start, pos_ - start));
    return {};
  }

  void append_variable(std::string& out, std::string_view name) {
    if (auto value = lookup_(std::string(name))) out += *value;
  }

  std::string_view text_;
  const EnvLookup& lookup_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t entry_line_ = 1;
};

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL byte"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string text;
  std::array<char, 65536> buffer;
  while (true) {
    const auto got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_error_text(code));
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Decodes the UTF-8 sequence starting at `text[i]` into `code_point` and
// returns its length, or returns 0 when the bytes there are not valid UTF-8.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    min = 0x80;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    min = 0x800;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    min = 0x10000;
    code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::expected<void, std::string> parse_env_text(std::string_view text, const EnvLookup& lookup,
                                                const EnvApply& apply) {
  Parser parser(text, lookup);
  while (!parser.done()) {
    auto entry = parser.next();
    if (!entry) {
      return std::unexpected(fmt::format("syntax error on line {}: {}", parser.entry_line(), entry.error()));
    }
    if (!*entry) continue;
    if (auto applied = apply((*entry)->name, (*entry)->value); !applied) return applied;
  }
  return {};
}

std::string quote_path(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", byte);
          } else {
            out.push_back(static_cast<char>(byte));
          }
      }
      ++i;
      continue;
    }
    char32_t code_point = 0;
    const auto length = utf8_sequence(text, i, code_point);
    if (length == 0) {
      out += fmt::format("\\x{:02X}", byte);
      ++i;
    } else if (code_point <= 0x9F) {  // C1 control characters
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out.push_back('"');
  return out;
}

std::expected<void, std::string> load_env_file(const std::string& path) {
  const auto fail = [&](const std::string& cause) {
    return std::unexpected(fmt::format("failed to load env file {}: {}", quote_path(path), cause));
  };
  const auto text = read_file(path);
  if (!text) return fail(text.error());

  const EnvLookup lookup = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  const EnvApply apply = [](const std::string& name,
                            const std::string& value) -> std::expected<void, std::string> {
    if (::setenv(name.c_str(), value.c_str(), /*overwrite=*/0) != 0) {
      return std::unexpected(os_error_text(errno));
    }
    return {};
  };
  if (auto loaded = parse_env_text(*text, lookup, apply); !loaded) return fail(loaded.error());
  return {};
}

}  // namespace zarnic::cli
