#pragma once
// Topic names and topic filters as the router sees them: level splitting, the
// `$share/{group}/{filter}` form, and a direct filter-against-name match.
//
// Nothing here validates: filters and names are assumed to have passed the
// codec's checks (non-empty, `+` and `#` only as whole levels, `#` last, no
// wildcards in names, a non-empty share name without wildcards).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mqtt::core {

// A shared subscription filter taken apart: `$share/{group}/{filter}`.
struct SharedFilter {
  std::string_view group;
  std::string_view filter;
};

// The group and the inner filter when `filter` is a shared subscription
// filter, nothing otherwise (including `$share/` without a group or filter).
std::optional<SharedFilter> split_shared(std::string_view filter);

// Whether topic name `topic` matches the (non-shared) filter `filter`: `+` is
// exactly one level, `#` the parent level and any number of levels below,
// levels compare exactly, and a name starting with `$` is not matched by a
// filter starting with a wildcard [MQTT-4.7.2-1]. Allocation-free.
bool topic_matches(std::string_view filter, std::string_view topic);

// Whether some topic name matches both (non-shared) filters, so that a
// session subscribed to both could see one message through each. Exact for
// valid filters, except that it may say yes when only the empty name (which
// is not a valid topic name) matches both. Allocation-free.
bool filters_overlap(std::string_view a, std::string_view b);

namespace detail {

// One level of a topic name or filter and where the next one starts
// (`std::string_view::npos` after the last level).
struct Level {
  std::string_view text;
  std::size_t next;
};

// The level starting at `pos` of `s`; "a//b" has the levels "a", "" and "b",
// and "a/" has "a" and "".
inline Level level_at(std::string_view s, std::size_t pos) {
  std::size_t slash = s.find('/', pos);
  if (slash == std::string_view::npos) return {s.substr(pos), std::string_view::npos};
  return {s.substr(pos, slash - pos), slash + 1};
}

inline bool is_dollar_level(std::string_view level) { return !level.empty() && level.front() == '$'; }

// Hash for maps keyed by std::string that are searched with string_views.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace detail
}  // namespace mqtt::core
