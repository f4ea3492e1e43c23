#include "mqtt/core/topic_filter.hpp"

namespace mqtt::core {

namespace {
constexpr std::string_view share_prefix = "$share/";
constexpr std::size_t end_of_levels = std::string_view::npos;
}  // namespace

std::optional<SharedFilter> split_shared(std::string_view filter) {
  if (!filter.starts_with(share_prefix)) return std::nullopt;
  std::string_view rest = filter.substr(share_prefix.size());
  std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == rest.size()) return std::nullopt;
  return SharedFilter{rest.substr(0, slash), rest.substr(slash + 1)};
}

bool topic_matches(std::string_view filter, std::string_view topic) {
  if (detail::is_dollar_level(topic) && (filter.starts_with('+') || filter.starts_with('#'))) return false;
  std::size_t f = 0;
  std::size_t t = 0;
  for (;;) {
    if (f == end_of_levels) return t == end_of_levels;
    detail::Level filter_level = detail::level_at(filter, f);
    // `#` also matches the parent level, so it holds even when the name has no levels left.
    if (filter_level.text == "#") return true;
    if (t == end_of_levels) return false;
    detail::Level topic_level = detail::level_at(topic, t);
    if (filter_level.text != "+" && filter_level.text != topic_level.text) return false;
    f = filter_level.next;
    t = topic_level.next;
  }
}

bool filters_overlap(std::string_view a, std::string_view b) {
  auto starts_with_wildcard = [](std::string_view f) { return f.starts_with('+') || f.starts_with('#'); };
  // [MQTT-4.7.2-1] a filter starting with a wildcard shares no `$` name with a `$` literal.
  if ((starts_with_wildcard(a) && detail::is_dollar_level(b)) ||
      (starts_with_wildcard(b) && detail::is_dollar_level(a))) {
    return false;
  }
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    if (i == end_of_levels && j == end_of_levels) return true;
    // One filter ended: the other still matches that name only through a `#` (its parent match).
    if (i == end_of_levels) return detail::level_at(b, j).text == "#";
    if (j == end_of_levels) return detail::level_at(a, i).text == "#";
    detail::Level la = detail::level_at(a, i);
    detail::Level lb = detail::level_at(b, j);
    if (la.text == "#" || lb.text == "#") return true;
    if (la.text != "+" && lb.text != "+" && la.text != lb.text) return false;
    i = la.next;
    j = lb.next;
  }
}

}  // namespace mqtt::core
