#pragma once
// Test helpers for configuration trees: a canonical one-line text form to
// compare parsed documents against, and a check that every node carries the
// expected origin.

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <variant>

#include "config/value.hpp"

namespace zarnic::config::testing {

// `{key: value, ...}`, `[a, b]`, `"text"` (C escapes), integers as digits,
// floats always with a '.' or exponent (`1000.0`, `inf`, `nan`), `null`.
inline std::string dump(const Value& value) {
  struct Visitor {
    std::string operator()(const Null&) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const {
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      std::string text = fmt::format("{}", d);
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      return text;
    }
    std::string operator()(const std::string& s) const {
      std::string out = "\"";
      for (char c : s) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            if (static_cast<unsigned char>(c) < 0x20) {
              out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
            } else {
              out += c;
            }
        }
      }
      return out + "\"";
    }
    std::string operator()(const Array& items) const {
      std::string out = "[";
      for (const Value& item : items) {
        if (out.size() > 1) out += ", ";
        out += dump(item);
      }
      return out + "]";
    }
    std::string operator()(const Table& table) const {
      std::string out = "{";
      for (const auto& [key, item] : table.entries()) {
        if (out.size() > 1) out += ", ";
        out += key + ": " + dump(item);
      }
      return out + "}";
    }
  };
  return std::visit(Visitor{}, value.data);
}

// The dotted path of the first node whose origin is not `origin` ("" for the
// root), or "ok" when every node carries it.
inline std::string first_foreign_origin(const Value& value, const std::string& origin,
                                        const std::string& path = "") {
  if (value.origin != origin) return path.empty() ? "<root>" : path;
  if (const auto* table = std::get_if<Table>(&value.data)) {
    for (const auto& [key, item] : table->entries()) {
      std::string found = first_foreign_origin(item, origin, path + "." + key);
      if (found != "ok") return found;
    }
  } else if (const auto* items = std::get_if<Array>(&value.data)) {
    for (std::size_t i = 0; i < items->size(); ++i) {
      std::string found = first_foreign_origin((*items)[i], origin, fmt::format("{}[{}]", path, i));
      if (found != "ok") return found;
    }
  }
  return "ok";
}

}  // namespace zarnic::config::testing
