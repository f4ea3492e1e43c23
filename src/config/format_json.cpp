// JSON reader: Boost.JSON parses, this file maps its values onto the tree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "config/formats.hpp"

namespace zarnic::config {
namespace {

// Objects and arrays may nest this deep, the root counting as one.
constexpr std::size_t kMaxDepth = 128;

// "line L column C" of a byte offset into `text`.
std::string position(std::string_view text, std::size_t offset) {
  const auto before = text.substr(0, std::min(offset, text.size()));
  const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const auto newline = before.rfind('\n');
  const auto column = newline == std::string_view::npos ? before.size() + 1 : before.size() - newline;
  return fmt::format("line {} column {}", line, column);
}

// The parser already bounds the depth, so this recursion is bounded too.
Value convert(const boost::json::value& json, const std::string& origin) {
  switch (json.kind()) {
    case boost::json::kind::null:
      return Value(Null{}, origin);
    case boost::json::kind::bool_:
      return Value(json.get_bool(), origin);
    case boost::json::kind::int64:
      return Value(json.get_int64(), origin);
    case boost::json::kind::uint64: {
      const auto u = json.get_uint64();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u), origin);
      }
      return Value(static_cast<double>(u), origin);
    }
    case boost::json::kind::double_:
      return Value(json.get_double(), origin);
    case boost::json::kind::string:
      return Value(std::string(json.get_string()), origin);
    case boost::json::kind::array: {
      Array out;
      out.reserve(json.get_array().size());
      for (const auto& item : json.get_array()) out.push_back(convert(item, origin));
      return Value(std::move(out), origin);
    }
    case boost::json::kind::object: {
      Table out;
      for (const auto& [key, item] : json.get_object()) out.set(std::string(key), convert(item, origin));
      return Value(std::move(out), origin);
    }
  }
  return Value(Null{}, origin);
}

}  // namespace

ParseResult parse_json(std::string_view text, const std::string& origin) {
  try {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    boost::json::parser parser({}, options);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    boost::system::error_code ec;
    const auto consumed = parser.write(text.data(), text.size(), ec);
    if (ec) {
      const auto message = ec == boost::json::error::too_deep
                               ? fmt::format("nesting deeper than {} levels", kMaxDepth)
                               : ec.message();
      return std::unexpected(fmt::format("{} at {}", message, position(text, consumed)));
    }
    const auto root = parser.release();
    if (!root.is_object()) {
      const auto start = text.find_first_not_of(" \t\r\n");
      return std::unexpected(fmt::format("expected an object at the top level at {}",
                                         position(text, start == std::string_view::npos ? 0 : start)));
    }
    return convert(root, origin);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace zarnic::config
