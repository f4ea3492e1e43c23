// Fuzzes the JSON request bodies: the body parser with its depth limit and
// error positions, then the typed reading of the parsed value into records
// with every kind of member the API's bodies have (required and optional
// text, unsigned and signed integers with defaults, lists of text, nested
// lists). A document that parses must parse again, to the same value, from
// its own serialisation (floating point numbers to the last bit or so: this
// Boost.JSON rounds some decimal texts one unit off); an error must carry a
// line and a column. Numbers beyond the range of a double read as infinity,
// which Boost.JSON writes as `Infinity`, not JSON: such documents are only
// read, not written back.

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/json_body.hpp"
#include "api/http/json_shape.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace zarnic::api::http;
using zarnic::fuzz::fail;

struct Identity {
  std::string pubkey;
  std::optional<std::string> registration_token;
  std::string user_id;
};

struct Limits {
  std::uint64_t expires_in;
  std::int64_t max_uses;
  std::optional<bool> enabled;
};

struct Grants {
  std::string peer_id;
  std::vector<std::string> publish_topics;
  std::vector<std::string> subscribe_topics;
  std::vector<std::vector<std::int64_t>> ranges;
  boost::json::value extra;
};

// Equal values, doubles allowed a relative difference of a few units in the
// last place.
bool same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 4e-16 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.is_array() && b.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const boost::json::value* other = y.if_contains(member.key());
      if (other == nullptr || !same(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool finite(const boost::json::value& value) {
  if (value.is_double()) return std::isfinite(value.get_double());
  if (value.is_array()) {
    for (const auto& element : value.get_array()) {
      if (!finite(element)) return false;
    }
  }
  if (value.is_object()) {
    for (const auto& member : value.get_object()) {
      if (!finite(member.value())) return false;
    }
  }
  return true;
}

}  // namespace

template <>
struct zarnic::api::http::JsonShape<Identity> {
  static Identity read(ObjectReader& body) {
    return {.pubkey = body.required<std::string>("pubkey"),
            .registration_token = body.optional<std::string>("registration_token"),
            .user_id = body.required<std::string>("user_id")};
  }
};

template <>
struct zarnic::api::http::JsonShape<Limits> {
  static Limits read(ObjectReader& body) {
    return {.expires_in = body.optional<std::uint64_t>("expires_in", 3600),
            .max_uses = body.optional<std::int64_t>("max_uses", 1),
            .enabled = body.optional<bool>("enabled")};
  }
};

template <>
struct zarnic::api::http::JsonShape<Grants> {
  static Grants read(ObjectReader& body) {
    return {.peer_id = body.required<std::string>("peer_id"),
            .publish_topics = body.required<std::vector<std::string>>("publish_topics"),
            .subscribe_topics = body.required<std::vector<std::string>>("subscribe_topics"),
            .ranges = body.optional<std::vector<std::vector<std::int64_t>>>("ranges", {}),
            .extra = body.optional<boost::json::value>("extra", nullptr)};
  }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json(text);
  if (!value) {
    if (value.error().find(" at line ") == std::string::npos) fail("error without a position", value.error());
    return 0;
  }

  if (finite(*value)) {
    const std::string written = boost::json::serialize(*value);
    auto again = parse_json(written);
    if (!again || !same(*again, *value)) fail("serialised value does not parse back", written);
  }

  (void)read_json_shape<Identity>(*value);
  (void)read_json_shape<Limits>(*value);
  (void)read_json_shape<Grants>(*value);
  return 0;
}
