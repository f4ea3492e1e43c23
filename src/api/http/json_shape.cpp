#include "api/http/json_shape.hpp"

#include <boost/json/serialize.hpp>
#include <charconv>

namespace zarnic::api::http {

namespace detail {

namespace {

std::string format_double(double number) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  std::string text(buffer, ec == std::errc{} ? end : buffer);
  // Keep a float recognisable as one: 1.0, not 1.
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe_json(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64: return "integer `" + std::to_string(value.get_int64()) + "`";
    case boost::json::kind::uint64: return "integer `" + std::to_string(value.get_uint64()) + "`";
    case boost::json::kind::double_: return "floating point `" + format_double(value.get_double()) + "`";
    case boost::json::kind::string: return "string " + boost::json::serialize(value);
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return "value";
}

ShapeError json_type_error(const boost::json::value& value, std::string_view expected) {
  return {"invalid type: " + describe_json(value) + ", expected " + std::string(expected), {}};
}

}  // namespace detail

namespace {

ShapeError out_of_range(const boost::json::value& value, std::string_view expected) {
  return {"invalid value: " + detail::describe_json(value) + ", expected " + std::string(expected), {}};
}

}  // namespace

std::expected<std::string, ShapeError> JsonValue<std::string>::read(const boost::json::value& value) {
  if (!value.is_string()) return std::unexpected(detail::json_type_error(value, "a string"));
  return std::string(value.get_string());
}

std::expected<bool, ShapeError> JsonValue<bool>::read(const boost::json::value& value) {
  if (!value.is_bool()) return std::unexpected(detail::json_type_error(value, "a boolean"));
  return value.get_bool();
}

std::expected<std::int64_t, ShapeError> JsonValue<std::int64_t>::read(const boost::json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) return std::unexpected(out_of_range(value, "i64"));
  return std::unexpected(detail::json_type_error(value, "i64"));
}

std::expected<std::uint64_t, ShapeError> JsonValue<std::uint64_t>::read(const boost::json::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64()) {
    if (value.get_int64() < 0) return std::unexpected(out_of_range(value, "u64"));
    return static_cast<std::uint64_t>(value.get_int64());
  }
  return std::unexpected(detail::json_type_error(value, "u64"));
}

}  // namespace zarnic::api::http
