#pragma once
// The query-string input of a handler: decoded key/value pairs read into a
// record, with the frame's plain-text rejection
// 400 "Failed to deserialize query string: ...".
//
// A record type gets a specialisation of QueryShape that reads its fields
// through a QueryReader:
//
//   template <>
//   struct QueryShape<ChallengeQuery> {
//     static ChallengeQuery read(QueryReader& query) {
//       return {.user_id = query.required<std::string>("user_id")};
//     }
//   };

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http/request.hpp"
#include "api/http/response.hpp"

namespace zarnic::api::http {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits a raw query string on '&' and the first '=' of each piece, decoding
// '+' as a space and %XX escapes; empty pieces are skipped. Fails on a bad
// escape or on text that does not decode to UTF-8.
std::expected<QueryPairs, std::string> decode_query(std::string_view raw);

// How one query value becomes a V: std::string, bool, std::int64_t and
// std::uint64_t are provided. The error is "invalid ..." without the field.
template <class V>
struct QueryValue;

template <>
struct QueryValue<std::string> {
  static std::expected<std::string, std::string> read(const std::string& text) { return text; }
};
template <>
struct QueryValue<bool> {
  static std::expected<bool, std::string> read(const std::string& text);
};
template <>
struct QueryValue<std::int64_t> {
  static std::expected<std::int64_t, std::string> read(const std::string& text);
};
template <>
struct QueryValue<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> read(const std::string& text);
};

class QueryReader {
 public:
  explicit QueryReader(QueryPairs pairs) : pairs_(std::move(pairs)) {}

  // The value of key `name`. A missing or repeated key or an unreadable value
  // is recorded as the failure (unless one is recorded already) and V{}
  // returned.
  template <class V>
  V required(std::string_view name) {
    auto text = find(name);
    if (text && *text == nullptr) fail("missing field `" + std::string(name) + "`");
    if (!text || *text == nullptr) return V{};
    return read<V>(name, **text).value_or(V{});
  }

  // The value of key `name`, nullopt when the key is absent.
  template <class V>
  std::optional<V> optional(std::string_view name) {
    auto text = find(name);
    if (!text || *text == nullptr) return std::nullopt;
    return read<V>(name, **text);
  }

  // As optional<V>(name), with `fallback` standing in for an absent key.
  template <class V>
  V optional(std::string_view name, V fallback) {
    std::optional<V> value = optional<V>(name);
    return value ? std::move(*value) : std::move(fallback);
  }

  // The first failure, naming its field; nullopt while every read succeeded.
  const std::optional<std::string>& error() const { return error_; }

 private:
  // The key's value, nullptr when absent; a repeated key is recorded as the
  // failure and yields an empty result.
  std::optional<const std::string*> find(std::string_view name);

  template <class V>
  std::optional<V> read(std::string_view name, const std::string& text) {
    auto value = QueryValue<V>::read(text);
    if (value) return std::move(*value);
    fail(value.error() + " for field `" + std::string(name) + "`");
    return std::nullopt;
  }

  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  QueryPairs pairs_;
  std::optional<std::string> error_;
};

// Specialise with `static T read(QueryReader&)`.
template <class T>
struct QueryShape;

// Reads a T from a raw query string; the error is the detail of the first
// failure.
template <class T>
std::expected<T, std::string> read_query_shape(std::string_view raw) {
  auto pairs = decode_query(raw);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  QueryReader reader(std::move(*pairs));
  T result = QueryShape<T>::read(reader);
  if (reader.error()) return std::unexpected(*reader.error());
  return result;
}

// The request's query string read as a T, or the 400 plain-text rejection.
template <class T>
std::expected<T, Response> query(const Request& request) {
  auto record = read_query_shape<T>(request.query_string());
  if (!record) return std::unexpected(text_response(400, "Failed to deserialize query string: " + record.error()));
  return std::move(*record);
}

}  // namespace zarnic::api::http
