#include "mqtt/codec/topic.hpp"

#include <cstddef>

namespace mqtt::codec {

namespace {

constexpr std::size_t max_topic_length = 65'535;
constexpr std::string_view share_prefix = "$share/";

// The wildcard rules alone, without the shared-subscription form.
bool is_valid_plain_filter(std::string_view filter) {
  if (filter.empty() || filter.size() > max_topic_length) return false;
  const std::size_t last = filter.size() - 1;
  for (std::size_t i = 0; i < filter.size(); ++i) {
    const char c = filter[i];
    if (c != '+' && c != '#') continue;
    const bool starts_level = i == 0 || filter[i - 1] == '/';
    const bool ends_level = i == last || filter[i + 1] == '/';
    if (!starts_level || !ends_level) return false;
    if (c == '#' && i != last) return false;
  }
  return true;
}

}  // namespace

bool is_valid_topic_name(std::string_view topic) {
  return !topic.empty() && topic.size() <= max_topic_length &&
         topic.find_first_of("+#") == std::string_view::npos;
}

bool is_valid_topic_filter(std::string_view filter) {
  if (filter.starts_with(share_prefix)) return parse_shared_subscription(filter).has_value();
  return is_valid_plain_filter(filter);
}

std::optional<SharedSubscription> parse_shared_subscription(std::string_view filter) {
  if (!filter.starts_with(share_prefix) || filter.size() > max_topic_length) return std::nullopt;
  const std::string_view rest = filter.substr(share_prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view group = rest.substr(0, slash);
  if (group.find_first_of("+#") != std::string_view::npos) return std::nullopt;
  const std::string_view inner = rest.substr(slash + 1);
  if (!is_valid_plain_filter(inner)) return std::nullopt;
  return SharedSubscription{group, inner};
}

}  // namespace mqtt::codec
