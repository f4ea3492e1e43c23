#include "api/http/query.hpp"

#include <charconv>

#include "api/http/percent.hpp"

namespace zarnic::api::http {

namespace {

std::expected<std::string, std::string> decode_component(std::string_view text) {
  auto decoded = percent_decode(text, true);
  if (decoded) return std::move(*decoded);
  if (decoded.error() == DecodeError::bad_escape) return std::unexpected(std::string("invalid percent-encoding"));
  return std::unexpected(std::string("invalid UTF-8 after percent-decoding"));
}

template <class Integer>
std::expected<Integer, std::string> parse_integer(const std::string& text, std::string_view expected) {
  Integer value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) {
    return std::unexpected("invalid value: string \"" + text + "\", expected " + std::string(expected));
  }
  return value;
}

}  // namespace

std::expected<QueryPairs, std::string> decode_query(std::string_view raw) {
  QueryPairs pairs;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    auto key = decode_component(piece.substr(0, eq));
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = decode_component(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!value) return std::unexpected(std::move(value.error()));
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::expected<bool, std::string> QueryValue<bool>::read(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected("invalid value: string \"" + text + "\", expected a boolean");
}

std::expected<std::int64_t, std::string> QueryValue<std::int64_t>::read(const std::string& text) {
  return parse_integer<std::int64_t>(text, "i64");
}

std::expected<std::uint64_t, std::string> QueryValue<std::uint64_t>::read(const std::string& text) {
  return parse_integer<std::uint64_t>(text, "u64");
}

std::optional<const std::string*> QueryReader::find(std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : pairs_) {
    if (key != name) continue;
    if (found != nullptr) {
      fail("duplicate field `" + std::string(name) + "`");
      return std::nullopt;
    }
    found = &value;
  }
  return found;
}

}  // namespace zarnic::api::http
