// INI reader: `[section]` headers (dotted names nest), `key = value` or
// `key: value` lines, and whole-line comments starting with ';' or '#'.
// Every value is a string; the loader converts text where a key wants a
// number.

#include <cstddef>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/formats.hpp"

namespace zarnic::config {
namespace {

// Tables may nest this deep, the root counting as one.
constexpr std::size_t kMaxDepth = 128;

constexpr std::string_view kBlank = " \t\r\f\v";

using Path = std::vector<std::string>;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return text.substr(text.size());
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

class IniParser {
 public:
  IniParser(std::string_view text, const std::string& origin)
      : text_(text), origin_(origin), root_(Table{}, origin) {}

  ParseResult run() {
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
    while (!text_.empty()) {
      ++line_number_;
      const auto end = text_.find('\n');
      line_ = text_.substr(0, end);
      text_ = end == std::string_view::npos ? std::string_view{} : text_.substr(end + 1);
      if (auto done = parse_line(); !done) return std::unexpected(std::move(done.error()));
    }
    return std::move(root_);
  }

 private:
  using Step = std::expected<void, std::string>;

  Step parse_line() {
    const auto body = trim(line_);
    if (body.empty() || body.front() == ';' || body.front() == '#') return {};
    if (body.front() == '[') return parse_section(body);
    return parse_entry(body);
  }

  Step parse_section(std::string_view body) {
    const auto close = body.find(']');
    if (close == std::string_view::npos) {
      return fail("unterminated section header, expected ']'", column_of(body) + body.size());
    }
    if (close + 1 != body.size()) {
      return fail("unexpected text after section header", column_of(trim(body.substr(close + 1))));
    }
    auto path = split_name(body.substr(1, close - 1), "section name");
    if (!path) return std::unexpected(std::move(path.error()));
    section_ = std::move(*path);
    auto table = table_at(section_, column_of(body));
    if (!table) return std::unexpected(std::move(table.error()));
    return {};
  }

  Step parse_entry(std::string_view body) {
    const auto separator = body.find_first_of("=:");
    if (separator == std::string_view::npos) {
      return fail("expected '=' or ':' after key", column_of(body) + body.size());
    }
    auto key = split_name(body.substr(0, separator), "key");
    if (!key) return std::unexpected(std::move(key.error()));
    auto text = parse_value(trim(body.substr(separator + 1)));
    if (!text) return std::unexpected(std::move(text.error()));

    Path parent = section_;
    parent.insert(parent.end(), key->begin(), key->end() - 1);
    auto table = table_at(parent, column_of(body));
    if (!table) return std::unexpected(std::move(table.error()));
    (*table)->set(std::move(key->back()), Value(std::move(*text), origin_));
    return {};
  }

  // Splits a dotted name into its parts; no part may be empty.
  std::expected<Path, std::string> split_name(std::string_view name, std::string_view what) {
    Path parts;
    const auto whole = trim(name);
    if (whole.empty()) return std::unexpected(fail_text(fmt::format("empty {}", what), column_of(name)));
    std::size_t start = 0;
    while (true) {
      const auto dot = whole.find('.', start);
      const auto part = trim(whole.substr(start, dot == std::string_view::npos ? dot : dot - start));
      if (part.empty()) {
        return std::unexpected(fail_text(fmt::format("empty part in dotted {}", what),
                                         column_of(whole) + start));
      }
      parts.emplace_back(part);
      if (dot == std::string_view::npos) return parts;
      start = dot + 1;
    }
  }

  // Unquotes a value wrapped in double quotes (with escapes) or single
  // quotes (verbatim); any other value is kept as written.
  std::expected<std::string, std::string> parse_value(std::string_view value) {
    if (value.empty() || (value.front() != '"' && value.front() != '\'')) return std::string(value);
    const char quote = value.front();
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
      const char c = value[i];
      if (c == quote) {
        if (i + 1 != value.size()) {
          return std::unexpected(fail_text("unexpected text after closing quote",
                                           column_of(value) + value.find_first_not_of(kBlank, i + 1)));
        }
        return out;
      }
      if (c != '\\' || quote == '\'') {
        out.push_back(c);
        continue;
      }
      if (++i == value.size()) break;
      switch (value[i]) {
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        default:
          return std::unexpected(fail_text(fmt::format("unknown escape '\\{}'", value[i]),
                                           column_of(value) + i - 1));
      }
    }
    return std::unexpected(fail_text(fmt::format("unterminated string, expected {}", quote),
                                     column_of(value) + value.size()));
  }

  // The table at `path`, created along the way; a non-table value in the way
  // is replaced, as a later line wins over an earlier one.
  std::expected<Table*, std::string> table_at(const Path& path, std::size_t column) {
    if (path.size() + 1 > kMaxDepth) {
      return std::unexpected(fail_text(fmt::format("nesting deeper than {} levels", kMaxDepth), column));
    }
    Table* table = root_.as_table();
    for (const auto& name : path) {
      Value* next = table->find(name);
      if (next == nullptr || next->as_table() == nullptr) next = &table->set(name, Value(Table{}, origin_));
      table = next->as_table();
    }
    return table;
  }

  // 1-based column of `part`, a view into the current line.
  std::size_t column_of(std::string_view part) const {
    return static_cast<std::size_t>(part.data() - line_.data()) + 1;
  }

  std::string fail_text(std::string_view message, std::size_t column) const {
    return fmt::format("{} at line {} column {}", message, line_number_, column);
  }

  Step fail(std::string_view message, std::size_t column) const {
    return std::unexpected(fail_text(message, column));
  }

  std::string_view text_;
  const std::string& origin_;
  Value root_;
  Path section_;
  std::string_view line_;
  std::size_t line_number_ = 0;
};

}  // namespace

ParseResult parse_ini(std::string_view text, const std::string& origin) {
  try {
    return IniParser(text, origin).run();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace zarnic::config
