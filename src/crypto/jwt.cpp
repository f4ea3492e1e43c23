#include "crypto/jwt.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <openssl/crypto.h>

#include "crypto/base64.hpp"
#include "crypto/bytes.hpp"
#include "util/clock.hpp"

namespace zarnic::crypto {

namespace {

namespace json = boost::json;

constexpr std::string_view header_json = R"({"typ":"JWT","alg":"HS256"})";
// A token may be verified this long after its expiry, for clock drift.
constexpr std::uint64_t expiry_leeway_seconds = 60;

const std::string& encoded_header() {
  static const std::string encoded = b64_encode(bytes_of(header_json));
  return encoded;
}

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, util::unix_now())); }

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<json::value> parse_encoded_json(std::string_view encoded) {
  auto bytes = b64_decode_raw(encoded);
  if (!bytes) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  json::value value = json::parse(as_text(*bytes), ec);
  if (ec) {
    return std::nullopt;
  }
  return value;
}

bool header_names_hs256(std::string_view encoded) {
  // Our own tokens carry exactly this header; anything else is read as JSON.
  if (encoded == encoded_header()) {
    return true;
  }
  const std::optional<json::value> header = parse_encoded_json(encoded);
  const json::object* object = header ? header->if_object() : nullptr;
  const json::value* alg = object ? object->if_contains("alg") : nullptr;
  const json::string* name = alg ? alg->if_string() : nullptr;
  return name != nullptr && *name == "HS256";
}

json::array string_array(std::span<const std::string> items) {
  json::array array;
  array.reserve(items.size());
  for (const std::string& item : items) {
    array.emplace_back(item);
  }
  return array;
}

std::optional<std::string> read_string(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  const json::string* text = value ? value->if_string() : nullptr;
  if (text == nullptr) {
    return std::nullopt;
  }
  return std::string(*text);
}

// A non-negative JSON integer: Boost.JSON keeps integers as int64 or, above
// its range, uint64, and anything written with a fraction or an exponent as
// a double, which is refused.
std::optional<std::uint64_t> read_u64(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (const std::uint64_t* u = value->if_uint64()) {
    return *u;
  }
  if (const std::int64_t* i = value->if_int64(); i != nullptr && *i >= 0) {
    return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> read_strings(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  const json::array* array = value ? value->if_array() : nullptr;
  if (array == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> items;
  items.reserve(array->size());
  for (const json::value& item : *array) {
    const json::string* text = item.if_string();
    if (text == nullptr) {
      return std::nullopt;
    }
    items.emplace_back(*text);
  }
  return items;
}

std::optional<Claims> read_claims(std::string_view encoded) {
  const std::optional<json::value> value = parse_encoded_json(encoded);
  const json::object* object = value ? value->if_object() : nullptr;
  if (object == nullptr) {
    return std::nullopt;
  }
  auto sub = read_string(*object, "sub");
  auto dev = read_string(*object, "dev");
  auto exp = read_u64(*object, "exp");
  auto iat = read_u64(*object, "iat");
  auto pub_topics = read_strings(*object, "pub_topics");
  auto sub_topics = read_strings(*object, "sub_topics");
  auto notify_topic = read_string(*object, "notify_topic");
  if (!sub || !dev || !exp || !iat || !pub_topics || !sub_topics || !notify_topic) {
    return std::nullopt;
  }
  return Claims{std::move(*sub),        std::move(*dev),        *exp, *iat, std::move(*pub_topics),
                std::move(*sub_topics), std::move(*notify_topic)};
}

}  // namespace

std::expected<JwtKeys, std::string> JwtKeys::from_base64(std::string_view secret_text) {
  auto secret = b64_decode_raw(secret_text);
  if (!secret) {
    return std::unexpected(std::move(secret.error()));
  }
  return from_secret(*secret);
}

std::expected<JwtKeys, std::string> JwtKeys::from_secret(std::span<const std::uint8_t> secret) {
  auto key = HmacSha256Key::create(secret);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  return JwtKeys(std::move(*key));
}

Result<std::string> JwtKeys::issue(std::string_view user_id, std::string_view device_id, std::uint64_t ttl_seconds,
                                   std::span<const std::string> pub_topics, std::span<const std::string> sub_topics,
                                   std::string_view notify_topic) const {
  return issue_at(now_seconds(), user_id, device_id, ttl_seconds, pub_topics, sub_topics, notify_topic);
}

Result<std::string> JwtKeys::issue_at(std::uint64_t now, std::string_view user_id, std::string_view device_id,
                                      std::uint64_t ttl_seconds, std::span<const std::string> pub_topics,
                                      std::span<const std::string> sub_topics, std::string_view notify_topic) const {
  // A lifetime reaching past the end of u64 saturates: the token then never
  // expires, which is what such a lifetime asks for.
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t exp = ttl_seconds > max - now ? max : now + ttl_seconds;

  json::object claims;
  claims.reserve(7);
  claims.emplace("sub", user_id);
  claims.emplace("dev", device_id);
  claims.emplace("exp", exp);
  claims.emplace("iat", now);
  claims.emplace("pub_topics", string_array(pub_topics));
  claims.emplace("sub_topics", string_array(sub_topics));
  claims.emplace("notify_topic", notify_topic);

  std::string token = encoded_header();
  token += '.';
  token += b64_encode(bytes_of(json::serialize(claims)));
  const std::optional<Sha256Tag> tag = key_.sign(bytes_of(token));
  if (!tag) {
    return std::unexpected(Error::internal("cannot sign token"));
  }
  token += '.';
  token += b64_encode(*tag);
  return token;
}

Result<Claims> JwtKeys::verify(std::string_view token) const { return verify_at(token, now_seconds()); }

Result<Claims> JwtKeys::verify_at(std::string_view token, std::uint64_t now) const {
  const auto refused = std::unexpected(Error::unauthorized());
  const std::size_t first_dot = token.find('.');
  const std::size_t second_dot = first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos) {
    return refused;
  }
  if (!header_names_hs256(token.substr(0, first_dot))) {
    return refused;
  }

  // The claims are read only once the signature shows they are ours.
  const auto signature = b64_decode_raw(token.substr(second_dot + 1));
  if (!signature || signature->size() != std::tuple_size_v<Sha256Tag>) {
    return refused;
  }
  const std::optional<Sha256Tag> expected = key_.sign(bytes_of(token.substr(0, second_dot)));
  if (!expected || CRYPTO_memcmp(expected->data(), signature->data(), expected->size()) != 0) {
    return refused;
  }

  std::optional<Claims> claims = read_claims(token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!claims) {
    return refused;
  }
  if (now >= expiry_leeway_seconds && claims->exp < now - expiry_leeway_seconds) {
    return refused;
  }
  return std::move(*claims);
}

}  // namespace zarnic::crypto
