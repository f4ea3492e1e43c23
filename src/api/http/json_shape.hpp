#pragma once
// Reading request records out of parsed JSON, with messages that name the
// offending field.
//
// A record type gets a specialisation of JsonShape that reads its members
// through an ObjectReader, in declaration order:
//
//   template <>
//   struct JsonShape<VerifyRequest> {
//     static VerifyRequest read(ObjectReader& body) {
//       return {.user_id = body.required<std::string>("user_id"),
//               .signature = body.required<std::string>("signature")};
//     }
//   };
//
// The reader keeps the first failure ("missing field `signature`",
// "invalid type: integer `5`, expected a string for field `pubkey`") and
// read_json_shape reports it instead of the half-read record. Members the
// record does not read are ignored.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnic::api::http {

// Why one value could not be read: the message, and where below the field it
// was found ("[2]" for the third element of an array, empty for the field).
struct ShapeError {
  std::string message;
  std::string where;
};

// How one JSON value becomes a V. Specialised below for std::string, bool,
// std::int64_t, std::uint64_t, boost::json::value (taken as it is) and
// std::vector of any of these.
template <class V>
struct JsonValue;

namespace detail {
// The serde-like description of what a value is: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json(const boost::json::value& value);
ShapeError json_type_error(const boost::json::value& value, std::string_view expected);
}  // namespace detail

template <>
struct JsonValue<std::string> {
  static std::expected<std::string, ShapeError> read(const boost::json::value& value);
};
template <>
struct JsonValue<bool> {
  static std::expected<bool, ShapeError> read(const boost::json::value& value);
};
template <>
struct JsonValue<std::int64_t> {
  static std::expected<std::int64_t, ShapeError> read(const boost::json::value& value);
};
template <>
struct JsonValue<std::uint64_t> {
  static std::expected<std::uint64_t, ShapeError> read(const boost::json::value& value);
};
template <>
struct JsonValue<boost::json::value> {
  static std::expected<boost::json::value, ShapeError> read(const boost::json::value& value) { return value; }
};

template <class V>
struct JsonValue<std::vector<V>> {
  static std::expected<std::vector<V>, ShapeError> read(const boost::json::value& value) {
    if (!value.is_array()) return std::unexpected(detail::json_type_error(value, "a sequence"));
    std::vector<V> out;
    out.reserve(value.get_array().size());
    for (std::size_t i = 0; i < value.get_array().size(); ++i) {
      auto element = JsonValue<V>::read(value.get_array()[i]);
      if (!element) {
        element.error().where = "[" + std::to_string(i) + "]" + element.error().where;
        return std::unexpected(std::move(element.error()));
      }
      out.push_back(std::move(*element));
    }
    return out;
  }
};

class ObjectReader {
 public:
  explicit ObjectReader(const boost::json::object& object) : object_(object) {}

  // The member's value. A missing member or a value of the wrong type is
  // recorded as the failure (unless one is recorded already) and V{} returned.
  template <class V>
  V required(std::string_view name) {
    const boost::json::value* member = object_.if_contains(name);
    if (member == nullptr) {
      fail("missing field `" + std::string(name) + "`");
      return V{};
    }
    return read<V>(name, *member).value_or(V{});
  }

  // The member's value; absent or JSON null read as nullopt. A value of the
  // wrong type is recorded as the failure.
  template <class V>
  std::optional<V> optional(std::string_view name) {
    const boost::json::value* member = object_.if_contains(name);
    if (member == nullptr || member->is_null()) return std::nullopt;
    return read<V>(name, *member);
  }

  // As optional<V>(name), with `fallback` standing in for absent or null.
  template <class V>
  V optional(std::string_view name, V fallback) {
    std::optional<V> value = optional<V>(name);
    return value ? std::move(*value) : std::move(fallback);
  }

  // The first failure, naming its field; nullopt while every read succeeded.
  const std::optional<std::string>& error() const { return error_; }

 private:
  template <class V>
  std::optional<V> read(std::string_view name, const boost::json::value& member) {
    auto value = JsonValue<V>::read(member);
    if (value) return std::move(*value);
    fail(value.error().message + " for field `" + std::string(name) + value.error().where + "`");
    return std::nullopt;
  }

  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  const boost::json::object& object_;
  std::optional<std::string> error_;
};

// Specialise with `static T read(ObjectReader&)`.
template <class T>
struct JsonShape;

// Reads a T from `value`, which must be a JSON object; the error is the detail
// of the first failure.
template <class T>
std::expected<T, std::string> read_json_shape(const boost::json::value& value) {
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + detail::describe_json(value) + ", expected an object");
  }
  ObjectReader reader(value.get_object());
  T result = JsonShape<T>::read(reader);
  if (reader.error()) return std::unexpected(*reader.error());
  return result;
}

}  // namespace zarnic::api::http
