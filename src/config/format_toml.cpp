// TOML reader: toml++ parses, this file maps its nodes onto the tree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/formats.hpp"

namespace zarnic::config {
namespace {

// Tables and arrays may nest this deep, the root counting as one.
constexpr std::size_t kMaxDepth = 128;

std::string position(const toml::source_position& at) {
  return fmt::format("line {} column {}", at.line, at.column);
}

// Dates and times keep the text form TOML writes them in.
template <typename T>
std::string text_of(const T& value) {
  std::ostringstream out;
  out << value;
  return std::move(out).str();
}

class Converter {
 public:
  explicit Converter(const std::string& origin) : origin_(origin) {}

  ParseResult convert(const toml::node& node, std::size_t depth) {
    if (const auto* table = node.as_table()) return convert_table(*table, depth);
    if (const auto* array = node.as_array()) return convert_array(*array, depth);
    if (const auto* s = node.as_string()) return make(s->get());
    if (const auto* i = node.as_integer()) return make(static_cast<std::int64_t>(i->get()));
    if (const auto* f = node.as_floating_point()) return make(f->get());
    if (const auto* b = node.as_boolean()) return make(b->get());
    if (const auto* d = node.as_date()) return make(text_of(d->get()));
    if (const auto* t = node.as_time()) return make(text_of(t->get()));
    if (const auto* dt = node.as_date_time()) return make(text_of(dt->get()));
    return std::unexpected("unsupported value at " + position(node.source().begin));
  }

 private:
  ParseResult convert_table(const toml::table& table, std::size_t depth) {
    if (auto deep = check_depth(table, depth); !deep) return std::unexpected(std::move(deep.error()));
    // toml++ keeps keys sorted; the file's own order reads better in errors
    // and dumps, so entries are put back in the order their keys appear.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(table.size());
    for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const auto& pa = a.first->source().begin;
      const auto& pb = b.first->source().begin;
      return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    Table out;
    for (const auto& [key, node] : entries) {
      auto value = convert(*node, depth + 1);
      if (!value) return value;
      out.set(std::string(key->str()), std::move(*value));
    }
    return make(std::move(out));
  }

  ParseResult convert_array(const toml::array& array, std::size_t depth) {
    if (auto deep = check_depth(array, depth); !deep) return std::unexpected(std::move(deep.error()));
    Array out;
    out.reserve(array.size());
    for (const auto& node : array) {
      auto value = convert(node, depth + 1);
      if (!value) return value;
      out.push_back(std::move(*value));
    }
    return make(std::move(out));
  }

  std::expected<void, std::string> check_depth(const toml::node& node, std::size_t depth) const {
    if (depth <= kMaxDepth) return {};
    return std::unexpected(
        fmt::format("nesting deeper than {} levels at {}", kMaxDepth, position(node.source().begin)));
  }

  Value make(Value::Data data) const { return Value(std::move(data), origin_); }

  const std::string& origin_;
};

std::string describe_error(const toml::parse_error& error) {
  return fmt::format("{} at {}", error.description(), position(error.source().begin));
}

}  // namespace

ParseResult parse_toml(std::string_view text, const std::string& origin) {
  try {
#if TOML_EXCEPTIONS
    const toml::table root = toml::parse(text);
#else
    auto parsed = toml::parse(text);
    if (!parsed) return std::unexpected(describe_error(parsed.error()));
    const toml::table root = std::move(parsed).table();
#endif
    return Converter(origin).convert(root, 1);
#if TOML_EXCEPTIONS
  } catch (const toml::parse_error& e) {
    return std::unexpected(describe_error(e));
#endif
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace zarnic::config
